#!/usr/bin/env python3
"""Loads the built shared object with ctypes, as a Python host does, and calls
every export with its real C types."""
import ctypes
import sys
import unittest

LIB_PATH = sys.argv.pop(1) if len(sys.argv) > 1 else "libqel.so"
lib = ctypes.CDLL(LIB_PATH)

u8p = ctypes.POINTER(ctypes.c_uint8)
u32p = ctypes.POINTER(ctypes.c_uint32)
u32, i32, i64, f64 = ctypes.c_uint32, ctypes.c_int32, ctypes.c_int64, ctypes.c_double

SIGNATURES = {
    "qel_head_object_end_v1": (u32, [u8p, u32]),
    "qel_head_topic_journal_spans_v1": (u32, [u8p, u32, u32p, u32]),
    "qel_group_compact_deltas_v1": (u32, [u8p, u32]),
    "qel_head_completion_index_v1": (i64, [u8p, u32, u8p, u32]),
    "qel_head_dm_boundary_v1": (i32, [u8p, u32, u8p, u32, i32, u32p]),
    "qel_head_dm_metadata_v1": (i32, [u8p, u32, u8p, u32, u32, u32p]),
    "qel_head_pr_ci_inplace_v1": (i64, [u8p, u32, u8p, u32]),
    "qel_head_pr_complete_patch_v1": (i32, [u8p, u32, u8p, u32, u8p, u32, f64, f64, f64]),
    "qel_head_git_index_prefix_v1": (u32, [u8p, u32]),
    "qel_worker_mount_candidates_v1": (u32, [u8p, u32, u32p, u32, u8p, u32, u32p]),
}
for name, (res, args) in SIGNATURES.items():
    fn = getattr(lib, name)
    fn.restype = res
    fn.argtypes = args


def buf(data: bytes):
    """A mutable C copy of data and its length."""
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0"), len(data)


def words(n, fill=0xA5A5A5A5):
    return (ctypes.c_uint32 * n)(*([fill] * n))


class Refusals(unittest.TestCase):
    def test_null_pointers(self):
        out = words(8)
        data, n = buf(b"[]")
        self.assertEqual(lib.qel_head_object_end_v1(None, 5), 0)
        self.assertEqual(lib.qel_head_topic_journal_spans_v1(None, 5, out, 8), 0)
        self.assertEqual(lib.qel_group_compact_deltas_v1(None, 5), 5)
        self.assertEqual(lib.qel_head_completion_index_v1(None, 5, None, 0), 0)
        self.assertEqual(lib.qel_head_dm_boundary_v1(data, n, None, 0, 0, out), 0)
        self.assertEqual(lib.qel_head_dm_metadata_v1(data, n, None, 0, 0, out), 0)
        self.assertEqual(lib.qel_head_pr_ci_inplace_v1(None, 0, None, 0), 0)
        self.assertEqual(lib.qel_head_pr_complete_patch_v1(None, 3, None, 0, None, 0, 0.0, 0.0, 0.0), 0)
        self.assertEqual(lib.qel_head_git_index_prefix_v1(None, 12), 0)
        self.assertEqual(lib.qel_worker_mount_candidates_v1(data, n, None, 0, data, n, out), 0)
        self.assertEqual(list(out), [0xA5A5A5A5] * 8)

    def test_modes_and_limits(self):
        out = words(8)
        data, n = buf(b"[]")
        self.assertEqual(lib.qel_head_dm_boundary_v1(data, n, data, n, -1, out), 0)
        self.assertEqual(lib.qel_head_dm_metadata_v1(data, n, data, n, 3, out), 0)
        self.assertEqual(lib.qel_group_compact_deltas_v1(data, 0x800001), 0x800001)
        self.assertEqual(lib.qel_head_topic_journal_spans_v1(data, 0x1000001, out, 8), 0)


class Answers(unittest.TestCase):
    def test_object_end(self):
        for text, want in [(b"{}", 2), (b'  {"a":1}\n', 9), (b"}{}", 0), (b'{"a":"\\"}"}', 11)]:
            data, n = buf(text)
            self.assertEqual(lib.qel_head_object_end_v1(data, n), want, text)

    def test_git_index_prefix(self):
        rec = b"100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0\tREADME.md\0"
        data, n = buf(rec + rec[:20])
        self.assertEqual(lib.qel_head_git_index_prefix_v1(data, n), len(rec))

    def test_mount_candidates(self):
        paths = [b"/", b"/home", b"/home/user/work", b"/homework", b"/var"]
        packed = b"".join(paths)
        ends, total = [], 0
        for p in paths:
            total += len(p)
            ends.append(total)
        entries, n = buf(packed)
        ends_c = (ctypes.c_uint32 * len(ends))(*ends)
        path, pn = buf(b"/home/user")
        out = words(len(paths))
        self.assertEqual(lib.qel_worker_mount_candidates_v1(entries, n, ends_c, len(ends), path, pn, out), 4)
        self.assertEqual(list(out)[:3], [0, 1, 2])


class CompletionIndex(unittest.TestCase):
    D = (b'{"state":"exited","owner":"o","id":"i","startedAt":1,"restartCount":0,"exitedAt":2}')
    LOG = (b'{"type":"message","text":"hi"}\n'
           b'{"type":"custom_message","customType":"launch-completion","details":{"daemons":[' + D + b']}}\r\n')
    WANT = b'[["[\\"o\\",\\"i\\",null,1,0]"],["[\\"o\\",\\"i\\",null,\\"1\\",\\"0\\",\\"2\\"]"],[]]'

    def test_size_query_then_copy(self):
        log, n = buf(self.LOG)
        self.assertEqual(len(self.WANT), 72)
        self.assertEqual(lib.qel_head_completion_index_v1(log, n, None, 0), 72)
        small = (ctypes.c_uint8 * 71)(*([0xA5] * 71))
        self.assertEqual(lib.qel_head_completion_index_v1(log, n, small, 71), 72)
        self.assertEqual(bytes(small), b"\xa5" * 71)
        out = (ctypes.c_uint8 * 80)(*([0xA5] * 80))
        self.assertEqual(lib.qel_head_completion_index_v1(log, n, out, 80), 72)
        self.assertEqual(bytes(out)[:72], self.WANT)
        self.assertEqual(bytes(out)[72:], b"\xa5" * 8)

    def test_empty_and_refused(self):
        out = (ctypes.c_uint8 * 16)()
        self.assertEqual(lib.qel_head_completion_index_v1(None, 0, out, 16), 10)
        self.assertEqual(bytes(out)[:10], b"[[],[],[]]")
        for bad in (b'{"type":"x","type":"x"}', b"\xff", b'{"type":"custom_message","customType":"launch-completion",'
                    b'"details":{"daemons":[{"state":"failed","id":"i"}]}}'):
            log, n = buf(bad)
            self.assertEqual(lib.qel_head_completion_index_v1(log, n, out, 16), 0, bad)


if __name__ == "__main__":
    unittest.main(verbosity=2)
