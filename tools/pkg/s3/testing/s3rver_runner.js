// Runs s3rver for the tests, with what its 3.7 release leaves out and the
// client under test relies on: checking AWS signature version 4 of header-signed
// requests (s3rver accepts any v4 signature), aborting a multipart upload and
// listing the multipart uploads in progress. Each uploaded part is logged as
// "bucket/key<TAB>part number<TAB>size" in <directory>.parts.log.
//
//   node s3rver_runner.js <directory> <port>
//
// With port 0 the system picks a free port; once listening, the runner writes
// the port it bound to <directory>.port (whole, by rename), so that a test
// never races another process for a port it picked beforehand.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const S3rver = require('s3rver');

const [directory, port] = process.argv.slice(2);
const SECRETS = { S3RVER: 'S3RVER' };

function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data).digest();
}

function encodeRFC3986(s) {
  return encodeURIComponent(s).replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function sendError(ctx, status, code, message) {
  ctx.status = status;
  ctx.type = 'application/xml';
  ctx.body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
}

// Returns an error text, or null when the signature holds.
function checkSignature(ctx) {
  const auth = ctx.get('authorization');
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return 'no AWS4-HMAC-SHA256 authorization';
  const [, accessKey, date, region, service, signedHeaders, signature] = m;
  const secret = SECRETS[accessKey];
  if (secret === undefined) return 'unknown access key';
  const payloadHash = ctx.get('x-amz-content-sha256');
  if (!payloadHash) return 'missing x-amz-content-sha256';
  const amzDate = ctx.get('x-amz-date');
  if (!amzDate.startsWith(date)) return 'x-amz-date does not match the credential scope';

  const raw = ctx.originalUrl;
  const q = raw.indexOf('?');
  const uri = q < 0 ? raw : raw.slice(0, q);
  const query = q < 0 ? '' : raw.slice(q + 1);
  const pairs = query === '' ? [] : query.split('&').map(p => {
    const eq = p.indexOf('=');
    const k = decodeURIComponent(eq < 0 ? p : p.slice(0, eq));
    const v = decodeURIComponent(eq < 0 ? '' : p.slice(eq + 1));
    return [encodeRFC3986(k), encodeRFC3986(v)];
  });
  pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  const canonicalQuery = pairs.map(([k, v]) => `${k}=${v}`).join('&');
  const names = signedHeaders.split(';');
  if (!names.includes('host') || !names.includes('x-amz-date') || !names.includes('x-amz-content-sha256')) {
    return 'host, x-amz-date and x-amz-content-sha256 must be signed';
  }
  const canonicalHeaders = names.map(n => `${n}:${String(ctx.get(n)).trim().replace(/\s+/g, ' ')}\n`).join('');
  const canonicalRequest = [ctx.method, uri, canonicalQuery, canonicalHeaders, signedHeaders, payloadHash].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, scope,
    crypto.createHash('sha256').update(canonicalRequest).digest('hex')].join('\n');
  let key = hmac('AWS4' + secret, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, 'aws4_request');
  const want = hmac(key, stringToSign).toString('hex');
  return want === signature ? null : 'signature does not match';
}

function uploadsDir(bucket) {
  return path.join(directory, bucket, '._S3rver_uploads');
}

const server = new S3rver({ directory, address: '127.0.0.1', port: Number(port), silent: true });
server.middleware.unshift(async (ctx, next) => {
  const err = checkSignature(ctx);
  if (err) return sendError(ctx, 403, 'SignatureDoesNotMatch', err);
  const parts = ctx.path.split('/').filter(Boolean);
  if (ctx.method === 'PUT' && parts.length >= 2 && ctx.query.partNumber !== undefined) {
    // The tests read how an object was uploaded from this log.
    const key = decodeURIComponent(ctx.path.split('/').slice(2).join('/'));
    fs.appendFileSync(directory + '.parts.log', `${parts[0]}/${key}\t${ctx.query.partNumber}\t${ctx.get('content-length')}\n`);
  }
  if (ctx.method === 'DELETE' && parts.length >= 2 && ctx.query.uploadId !== undefined) {
    const dir = path.join(uploadsDir(parts[0]), path.basename(String(ctx.query.uploadId)));
    if (!fs.existsSync(dir)) return sendError(ctx, 404, 'NoSuchUpload', 'no such upload');
    fs.rmSync(dir, { recursive: true, force: true });
    ctx.status = 204;
    return;
  }
  if (ctx.method === 'GET' && parts.length === 1 && ctx.query.uploads !== undefined) {
    const dir = uploadsDir(parts[0]);
    const ids = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
    const uploads = ids.map(id => {
      const key = fs.readFileSync(path.join(dir, id, 'key')).toString();
      return `<Upload><Key>${key.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</Key><UploadId>${id}</UploadId></Upload>`;
    });
    ctx.type = 'application/xml';
    ctx.body = `<?xml version="1.0" encoding="UTF-8"?>\n<ListMultipartUploadsResult><Bucket>${parts[0]}</Bucket>${uploads.join('')}</ListMultipartUploadsResult>`;
    return;
  }
  return next();
});
server.run((err, { address, port: bound } = {}) => {
  if (err) {
    console.error(err);
    process.exit(1);
  }
  fs.writeFileSync(directory + '.port.tmp', String(bound));
  fs.renameSync(directory + '.port.tmp', directory + '.port');
  console.log(`s3rver on ${address}:${bound}`);
});
