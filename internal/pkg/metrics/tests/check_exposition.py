"""Reads the metrics exposition of exposition_driver with prometheus_client's
parser and checks families, types, labels, buckets, gating and deletion."""

import subprocess
import sys
import unittest

from prometheus_client.parser import text_string_to_metric_families

DRIVER = None

FAMILIES = {
    # name: (type, help, labels in order)
    "grpc_server_panic_recovery_count": ("counter", "show grpc server panic recovery count", ["method", "panic"]),
    "sfu_events_count": ("gauge", "show events info", ["event_id", "organization"]),
    "sfu_interlinks_count": ("gauge", "show interlinks info",
                             ["event_id", "user_session_id", "from_sfu", "to_sfu", "is_active_video",
                              "is_active_content"]),
    "sfu_errors_count": ("gauge", "show errors count", ["method_name", "error"]),
    "sfu_request_processing_time_ms": ("histogram", "Histogram of response time for handler in mseconds",
                                       ["request"]),
    "sfu_packet_loss_percent": ("gauge", "show events info",
                                ["event_id", "user_id", "session_id", "remote_ip", "user_ip"]),
    "sfu_round_trip_time_audio_ms": ("gauge", "show events info", ["event_id", "user_id", "session_id", "remote_ip"]),
    "sfu_jitter_audio_ms": ("gauge", "sfu_jitter_audio_ms", ["event_id", "user_id", "session_id", "remote_ip"]),
    "sfu_jitter_camera_ms": ("gauge", "sfu_jitter_camera_ms", ["event_id", "user_id", "session_id", "remote_ip"]),
    "sfu_jitter_content_ms": ("gauge", "sfu_jitter_content_ms", ["event_id", "user_id", "session_id", "remote_ip"]),
    "active_microphones_count": ("gauge", "active_microphones_count", ["event_id"]),
    "active_cameras_count": ("gauge", "active_cameras_count", ["event_id"]),
    "screen_sharing_status": ("gauge", "screen_sharing_status", ["event_id"]),
    "pli_buffer_error_counts": ("gauge", "pli_buffer_error_counts", ["event_id"]),
    "pli_buffer_sends_counts": ("gauge", "pli_buffer_sends_counts", ["event_id"]),
    "sfu_memory_trims_count": ("counter", "allocator trims that gave free memory back to the system", []),
    "sfu_memory_trimmed_bytes": ("counter", "resident bytes the allocator trims gave back", []),
}

REGISTRATION_ORDER = [
    "sfu_events_count", "sfu_interlinks_count", "sfu_errors_count", "sfu_request_processing_time_ms",
    "sfu_packet_loss_percent", "sfu_round_trip_time_audio_ms", "sfu_jitter_audio_ms", "sfu_jitter_camera_ms",
    "sfu_jitter_content_ms", "active_microphones_count", "active_cameras_count", "screen_sharing_status",
    "pli_buffer_error_counts", "pli_buffer_sends_counts", "grpc_server_panic_recovery_count",
]

# The parser names counter families without their "_total".
PROCESS_FAMILIES = [
    "process_cpu_seconds", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
    "process_resident_memory_bytes", "process_start_time_seconds",
    "sfu_memory_trims_count", "sfu_memory_trimmed_bytes",
]


def run(scenario):
    out = subprocess.run([DRIVER, scenario], check=True, capture_output=True, timeout=60)
    return out.stdout.decode("utf-8")


def series(family, sample_name=None):
    """{frozenset(labels): value} of one sample name of a family."""
    name = sample_name or family.name
    return {frozenset(s.labels.items()): s.value for s in family.samples if s.name == name}


def labels(**kv):
    return frozenset(kv.items())


class Exposition(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = run("full")
        cls.families = {f.name: f for f in text_string_to_metric_families(cls.text)}

    def test_unregistered_families_are_invisible(self):
        # Only the process metrics (the allocator trims among them), which the
        # default registry has from the start.
        names = [f.name for f in text_string_to_metric_families(run("unregistered"))]
        self.assertEqual(names, PROCESS_FAMILIES)

    def test_loop_channels_shown_once_a_reader_is_set(self):
        families = {f.name: f for f in text_string_to_metric_families(run("loop_channels"))}
        self.assertEqual(list(families), PROCESS_FAMILIES + ["sfu_loop_channel_bytes", "sfu_loop_channel_refused"])
        held = families["sfu_loop_channel_bytes"]
        refused = families["sfu_loop_channel_refused"]
        self.assertEqual((held.type, series(held)), ("gauge", {labels(): 123456.0}))
        self.assertEqual((refused.type, series(refused, refused.name + "_total")), ("counter", {labels(): 7.0}))

    def test_families_types_help_and_labels(self):
        self.assertEqual(list(self.families), PROCESS_FAMILIES + REGISTRATION_ORDER)
        for name, (typ, help_text, label_names) in FAMILIES.items():
            with self.subTest(name=name):
                fam = self.families[name]
                self.assertEqual(fam.type, typ)
                self.assertEqual(fam.documentation, help_text)
                for s in fam.samples:
                    got = set(s.labels) - {"le"}
                    self.assertEqual(got, set(label_names), s)

    def test_events_gated_and_deleted(self):
        self.assertEqual(series(self.families["sfu_events_count"]),
                         {labels(event_id="ev1", organization="org"): 1.0})

    def test_interlinks_deleted_only_on_exact_labels(self):
        self.assertEqual(series(self.families["sfu_interlinks_count"]), {
            labels(event_id="ev1", user_session_id="us1", from_sfu="sfu-a", to_sfu="sfu-b",
                   is_active_video="true", is_active_content="false"): 2.0,
        })

    def test_error_texts_survive_escaping(self):
        self.assertEqual(series(self.families["sfu_errors_count"]), {
            labels(method_name="ReceiveOffer", error='bad "sdp" \\ line\nnext'): 2.0,
            labels(method_name="Subscribe", error="bad \ufffd byte"): 1.0,
        })

    def test_histogram_buckets(self):
        fam = self.families["sfu_request_processing_time_ms"]
        buckets = {s.labels["le"]: s.value for s in fam.samples if s.name.endswith("_bucket")}
        want = {"1.0": 2, "5.0": 2, "10.0": 2, "50.0": 2, "100.0": 2, "200.0": 2, "500.0": 2, "1000.0": 2,
                "5000.0": 2, "10000.0": 3, "+Inf": 4}
        self.assertEqual({float(k): v for k, v in buckets.items()}, {float(k): v for k, v in want.items()})
        self.assertEqual(series(fam, fam.name + "_count"), {labels(request="StartEvent"): 4.0})
        self.assertEqual(series(fam, fam.name + "_sum"), {labels(request="StartEvent"): 20002.0})

    def test_session_gauges_set_and_removed(self):
        s1 = dict(event_id="ev1", user_id="u1", session_id="s1", remote_ip="10.0.0.1")
        self.assertEqual(series(self.families["sfu_packet_loss_percent"]),
                         {labels(**s1, user_ip="192.168.1.2"): 2.5})
        for name, value in [("sfu_round_trip_time_audio_ms", 10.0), ("sfu_jitter_audio_ms", 20.0),
                            ("sfu_jitter_camera_ms", 30.0), ("sfu_jitter_content_ms", 40.0)]:
            with self.subTest(name=name):
                self.assertEqual(series(self.families[name]), {labels(**s1): value})

    def test_event_media_gauges(self):
        cases = [
            ("active_microphones_count", {labels(event_id="ev1"): 2.0}),
            ("active_cameras_count", {labels(event_id="ev1"): 1.0, labels(event_id="ev-stopped"): 4.0}),
            ("screen_sharing_status", {labels(event_id="ev1"): 1.0}),
            ("pli_buffer_error_counts", {labels(event_id="ev1"): 3.0}),
            ("pli_buffer_sends_counts", {labels(event_id="ev1"): 5.0}),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                self.assertEqual(series(self.families[name]), want)

    def test_panic_counter(self):
        fam = self.families["grpc_server_panic_recovery_count"]
        # The parser gives counters the OpenMetrics "_total" sample name.
        self.assertEqual(series(fam, fam.name + "_total"), {
            labels(method="/sfu.Sfu/StartEvent", panic="runtime error: index out of range"): 1.0,
        })
        self.assertIn('grpc_server_panic_recovery_count{method="/sfu.Sfu/StartEvent",'
                      'panic="runtime error: index out of range"} 1', self.text)


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main()
