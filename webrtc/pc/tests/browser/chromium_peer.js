// Headless Chromium as the offering peer of the interop tests, signalled over
// stdin/stdout with one JSON object per line.
//
// Usage: node chromium_peer.js [--toffset-at-42] [--screen] [--recv-screen] [--channels] [--recv-audio]
//
// The page captures the fake camera at 1280x720 and publishes it with three
// simulcast encodings (rid l/m/h, scaled down by 4/2/1) plus the fake
// microphone, and offers a third, receive-only video m-line for what the
// answerer sends. Prints {"type":"offer","sdp":...} once gathering is done
// (host candidates on 127.0.0.1 only), reads {"type":"answer","sdp":...}, then
// prints {"event":"stats",...} every 250 ms: the connection state, one entry per
// outbound video encoding (rid, ssrc, pliCount, keyFramesEncoded, ...) and the
// inbound video counters (framesDecoded, keyFramesDecoded, ...). Exits when
// stdin closes; the browser and its profile directory go with it.
//
// --toffset-at-42 offers the transmission-time-offset extension under ID 42
// (a two-byte header element), so that every video packet carries an element
// 42 that the answerer must not pass on.
//
// --recv-audio offers one more, receive-only audio m-line (the last one) for
// audio the answerer sends; the stats then carry inboundAudio (ssrc,
// packetsReceived, bytesReceived) once audio has arrived.
//
// --recv-screen offers a second receive-only video m-line (after the screen
// share's, before --recv-audio's), mid role "viewScreen", for a screen share
// the answerer sends. Every stats line carries inboundVideo, one entry per
// receiving video transceiver with its mid, since "inbound" names only one.

'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');
const puppeteer = require('puppeteer-core');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const TOFFSET_AT_42 = process.argv.includes('--toffset-at-42');
const SCREEN = process.argv.includes('--screen');
const CHANNELS = process.argv.includes('--channels');
const RECV_AUDIO = process.argv.includes('--recv-audio');
const RECV_SCREEN = process.argv.includes('--recv-screen');

// The test may stop reading before this process is done.
process.stdout.on('error', () => {});

function emit(obj) {
  try {
    process.stdout.write(JSON.stringify(obj) + '\n');
  } catch (e) {
    // the test has stopped reading
  }
}

// Only the loopback host candidates: the test's peer listens on 127.0.0.1 alone
// and nothing may be sent to any other address.
function loopbackOnly(sdp) {
  return sdp
    .split('\r\n')
    .filter((l) => !l.startsWith('a=candidate:') || / 127\.0\.0\.1 \d+ typ host/.test(l) && / udp /i.test(l))
    .join('\r\n');
}

// The camera's encoder starts at a rate that carries all three layers, so the
// top one is sent at once instead of after the bandwidth estimate has grown.
function fastStart(sdp) {
  return sdp.replace(/^(a=rtpmap:(\d+) VP8\/90000)$/gm, '$1\r\na=fmtp:$2 x-google-start-bitrate=2500');
}

async function main() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>peer</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/`;

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'sfu-chromium-'));
  let browser;
  let cleaned = false;
  const cleanup = async () => {
    if (cleaned) return;
    cleaned = true;
    try {
      if (browser) await browser.close();
    } catch (e) {
      // already gone
    }
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  // A test that gives up terminates this process: the browser and the profile
  // directory go all the same.
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.on(signal, () => cleanup().finally(() => process.exit(1)));
  }

  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir: profile,
      handleSIGTERM: false,
      handleSIGINT: false,
      args: [
        '--headless=new', '--no-sandbox', '--disable-gpu',
        '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
        '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
        '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
      ],
    });
    const page = await browser.newPage();
    page.on('console', (m) => process.stderr.write(`page: ${m.text()}\n`));
    await page.goto(url);

    await page.exposeFunction('emitMessage', (label, data) => emit({ event: 'message', label, data }));
    const offer = await page.evaluate(async (toffsetAt42, screen, channels, recvAudio, recvScreen) => {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: true,
        video: { width: { exact: 1280 }, height: { exact: 720 }, frameRate: 30 },
      });
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.pc = pc;
      pc.addTransceiver(stream.getVideoTracks()[0], {
        direction: 'sendonly',
        streams: [stream],
        sendEncodings: [
          { rid: 'l', scaleResolutionDownBy: 4 },
          { rid: 'm', scaleResolutionDownBy: 2 },
          { rid: 'h', scaleResolutionDownBy: 1 },
        ],
      });
      pc.addTransceiver(stream.getAudioTracks()[0], { direction: 'sendonly', streams: [stream] });
      pc.addTransceiver('video', { direction: 'recvonly' });
      if (screen) {
        pc.addTransceiver(stream.getVideoTracks()[0].clone(), { direction: 'sendonly', streams: [stream] });
      }
      if (recvScreen) {
        pc.addTransceiver('video', { direction: 'recvonly' });
      }
      if (recvAudio) {
        pc.addTransceiver('audio', { direction: 'recvonly' });
      }
      if (channels) {
        for (const [label, id] of [['speed', 1], ['stats', 2], ['media_messages', 3], ['vad', 4]]) {
          const ch = pc.createDataChannel(label, { negotiated: true, id });
          ch.onmessage = (e) => window.emitMessage(label, typeof e.data === 'string' ? e.data : '<binary>');
        }
      }
      // The received video plays in an element, as a page would show it.
      pc.ontrack = (e) => {
        const v = document.createElement('video');
        v.muted = true;
        v.autoplay = true;
        v.srcObject = new MediaStream([e.track]);
        document.body.appendChild(v);
      };
      const offer = await pc.createOffer();
      if (toffsetAt42) {
        offer.sdp = offer.sdp.replace(/^a=extmap:\d+ urn:ietf:params:rtp-hdrext:toffset$/gm,
          'a=extmap:42 urn:ietf:params:rtp-hdrext:toffset');
      }
      await pc.setLocalDescription(offer);
      if (pc.iceGatheringState !== 'complete') {
        await new Promise((resolve) => {
          pc.addEventListener('icegatheringstatechange', () => {
            if (pc.iceGatheringState === 'complete') resolve();
          });
        });
      }
      const roles = ['camera', 'mic', 'view'];
      if (screen) roles.push('screen');
      if (recvScreen) roles.push('viewScreen');
      if (recvAudio) roles.push('listen');
      const mids = {};
      pc.getTransceivers().forEach((t, i) => {
        mids[roles[i]] = t.mid;
      });
      return { sdp: pc.localDescription.sdp, mids };
    }, TOFFSET_AT_42, SCREEN, CHANNELS, RECV_AUDIO, RECV_SCREEN);
    const line = { type: 'offer', sdp: loopbackOnly(offer.sdp) };
    if (SCREEN || CHANNELS || RECV_AUDIO || RECV_SCREEN) line.mids = offer.mids;
    emit(line);

    const rl = readline.createInterface({ input: process.stdin });
    const lines = rl[Symbol.asyncIterator]();
    const first = await lines.next();
    if (first.done) return;
    const answer = JSON.parse(first.value);
    await page.evaluate(async (sdp) => {
      await window.pc.setRemoteDescription({ type: 'answer', sdp });
      // A loaded machine makes the encoder shed resolution, and with it
      // simulcast layers; frame rate is what it may shed instead.
      for (const t of window.pc.getTransceivers()) {
        if (!t.sender.track || t.sender.track.kind !== 'video') continue;
        const params = t.sender.getParameters();
        params.degradationPreference = 'maintain-resolution';
        try {
          await t.sender.setParameters(params);
        } catch (e) {
          console.log(`degradationPreference: ${e}`);
        }
      }
    }, fastStart(answer.sdp));

    let open = true;
    const drain = (async () => {
      for (;;) {
        const l = await lines.next();
        if (l.done) break;
      }
      open = false;
    })();
    while (open) {
      const stats = await page.evaluate(async () => {
        const out = { event: 'stats', state: window.pc.connectionState, outbound: [], inbound: null, inboundVideo: [] };
        const report = await window.pc.getStats();
        report.forEach((s) => {
          if (s.type === 'outbound-rtp' && s.kind === 'video') {
            out.outbound.push({
              rid: s.rid || '', ssrc: s.ssrc, pliCount: s.pliCount || 0, nackCount: s.nackCount || 0,
              keyFramesEncoded: s.keyFramesEncoded || 0, framesEncoded: s.framesEncoded || 0,
              packetsSent: s.packetsSent || 0, retransmittedPacketsSent: s.retransmittedPacketsSent || 0,
              frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0,
            });
          }
          if (s.type === 'inbound-rtp' && s.kind === 'video') {
            out.inbound = {
              ssrc: s.ssrc, packetsReceived: s.packetsReceived || 0, framesDecoded: s.framesDecoded || 0,
              keyFramesDecoded: s.keyFramesDecoded || 0, frameWidth: s.frameWidth || 0,
            };
            out.inboundVideo.push({ mid: s.mid, ...out.inbound });
          }
          if (s.type === 'inbound-rtp' && s.kind === 'audio') {
            out.inboundAudio = {
              ssrc: s.ssrc, packetsReceived: s.packetsReceived || 0, bytesReceived: s.bytesReceived || 0,
            };
          }
        });
        return out;
      });
      emit(stats);
      await Promise.race([drain, new Promise((r) => setTimeout(r, 250))]);
    }
  } finally {
    await cleanup();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(`chromium_peer: ${e && e.stack ? e.stack : e}\n`);
    emit({ event: 'error', message: String(e && e.message ? e.message : e) });
    process.exit(1);
  },
);
