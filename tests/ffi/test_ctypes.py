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


class CiSummary(unittest.TestCase):
    SHA = b"9fceb02d0ae598e95dc970b74767f19372d61af8"

    def run_fields(self, run_id, status, conclusion):
        return (b'{"id":%d,"head_sha":"%s","status":"%s","conclusion":%s,"started_at":"t1","completed_at":"t2",'
                b'"name":"build","html_url":"u1","app":{"id":1,"name":"x"}}'
                % (run_id, self.SHA, status, conclusion))

    def test_check_runs_in_place(self):
        doc = b'[{"total_count":2,"check_runs":[%s,%s]}]' % (
            self.run_fields(12, b"queued", b"null"), self.run_fields(11, b"completed", b'"failure"'))
        data, n = buf(doc)
        sha, sn = buf(self.SHA)
        got = lib.qel_head_pr_ci_inplace_v1(data, n, sha, sn)
        want = b'[[11,"completed","t1","t2","failure",["build","u1"]],[12,"queued","t1","t2",null,null]]'
        self.assertEqual(got, len(want))
        self.assertEqual(bytes(data)[:got], want)
        self.assertEqual(bytes(data)[got:n], doc[got:])

    def test_statuses_and_failure(self):
        doc = (b'[[{"id":4,"context":"lint","state":"success","target_url":null,"created_at":"t"},'
               b'{"id":9,"context":"ci","state":"failure","target_url":"u2","created_at":"t"}]]')
        data, n = buf(doc)
        got = lib.qel_head_pr_ci_inplace_v1(data, n, None, 0)
        self.assertEqual(bytes(data)[:got], b'[[4,"success",null],[9,"failure",["ci","u2"]]]')
        bad = doc.replace(b'"failure"', b'"FAILURE"')
        data, n = buf(bad)
        self.assertEqual(lib.qel_head_pr_ci_inplace_v1(data, n, None, 0), 0)
        self.assertEqual(bytes(data)[:n], bad)


class PatchCompleteness(unittest.TestCase):
    OLD, NEW = b"a\nb\n", b"a\nc\n"
    PATCH = b"@@ -1,2 +1,2 @@\n a\n-b\n+c"

    def check(self, patch, old, new, additions, deletions, changes):
        p, pn = buf(patch)
        o, on = buf(old)
        n, nn = buf(new)
        return lib.qel_head_pr_complete_patch_v1(p, pn, o, on, n, nn, additions, deletions, changes)

    def test_counts_are_doubles(self):
        self.assertEqual(self.check(self.PATCH, self.OLD, self.NEW, 1.0, 1.0, 2.0), 1)
        # Each double lands in its own register: any one of them off gives 0.
        for counts in [(1.0, 1.0, 3.0), (2.0, 1.0, 2.0), (1.0, 0.0, 2.0), (float("nan"), 1.0, 2.0), (1.5, 1.0, 2.0)]:
            self.assertEqual(self.check(self.PATCH, self.OLD, self.NEW, *counts), 0, counts)

    def test_marker_and_null_texts(self):
        patch = b"@@ -0,0 +1 @@\n+y\n\\ No newline at end of file"
        p, pn = buf(patch)
        n, nn = buf(b"y")
        self.assertEqual(lib.qel_head_pr_complete_patch_v1(p, pn, None, 0, n, nn, 1.0, 0.0, 1.0), 1)
        self.assertEqual(lib.qel_head_pr_complete_patch_v1(p, pn, None, 1, n, nn, 1.0, 0.0, 1.0), 0)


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
class AgentLogs(unittest.TestCase):
    def test_topic_journal_spans(self):
        journal = b'{"id":10,"kind":"topic"}\n{"seq":2,"x":0}\n{"a":"' + b"x" * 2000 + b'"}\n'
        data, n = buf(journal)
        out = words(8)
        self.assertEqual(lib.qel_head_topic_journal_spans_v1(data, n, out, 8), 6)
        self.assertEqual(list(out), [3, 47, 2047, 41, 2049, 2, 0xA5A5A5A5, 0xA5A5A5A5])
        out = words(8)
        self.assertEqual(lib.qel_head_topic_journal_spans_v1(data, n - 1, out, 8), 0)  # last line feed missing
        self.assertEqual(list(out), [0xA5A5A5A5] * 8)

    def test_compact_deltas(self):
        delta = (b'{"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,'
                 b'"delta":"hello"}}\n')
        other = b'{"type":"other","x":1}\n'
        data, n = buf(delta + other)
        self.assertEqual(n, 128)
        self.assertEqual(lib.qel_group_compact_deltas_v1(data, n), 24)
        self.assertEqual(bytes(data)[:24], b"\n" + other)
        self.assertEqual(bytes(data)[24:], (delta + other)[24:])  # past the result: as it was
        bad, m = buf(delta + b"\xff\n")
        self.assertEqual(lib.qel_group_compact_deltas_v1(bad, m), m)
        self.assertEqual(bytes(bad), delta + b"\xff\n")
class DmTimeline(unittest.TestCase):
    MESSAGES = (b'[{"eventId":"e1","messageId":"7","receivedAt":1,"topicId":"a"},'
                b'{"eventId":"e2","messageId":"5","receivedAt":2,"topicId":null},'
                b'{"eventId":"e3","messageId":"9","receivedAt":3,"topicId":"b"}]')
    INVOCATIONS = (b'[{"eventId":"e1","invocationId":"i1","anchorMessageId":"1.5","insertionOrder":4,"topicId":"a"},'
                   b'{"eventId":"e2","invocationId":"i2","anchorMessageId":null,"insertionOrder":5,"topicId":"b"}]')

    def spans(self, data, out, slots):
        return [data[out[k]:out[k] + out[k + 1]] if (out[k], out[k + 1]) != (0, 0) else None for k in slots]

    def test_boundary(self):
        data, n = buf(self.MESSAGES)
        for query, mode, want, texts in [(b"8", 0, 2, [None, b"5"]), (b"9", 0, 3, [b"b", b"e3"]),
                                         (b"4", 0, 1, None), (b"b", 3, 4, None), (b"8.0", 1, 0, None)]:
            q, qn = buf(query)
            out = words(4)
            self.assertEqual(lib.qel_head_dm_boundary_v1(data, n, q, qn, mode, out), want, query)
            if texts is not None:
                self.assertEqual(self.spans(bytes(data), out, [0, 2]), texts)
            if want == 4:
                third = self.MESSAGES.index(b'{"eventId":"e3"')
                self.assertEqual((out[0], out[1]), (third, len(self.MESSAGES) - 1 - third))
                self.assertEqual(list(out)[2:], [0xA5A5A5A5] * 2)
            if want < 2:
                self.assertEqual(list(out), [0xA5A5A5A5] * 4)

    def test_metadata(self):
        data, n = buf(self.MESSAGES)
        q, qn = buf(b"")
        out = words(7)
        self.assertEqual(lib.qel_head_dm_metadata_v1(data, n, q, qn, 0, out), 2)
        self.assertEqual(out[0], n - 1)
        self.assertEqual(self.spans(bytes(data), out, [1, 3, 5]), [b"9", b"b", None])
        record, rn = buf(b'{"eventId":"q","messageId":"6","receivedAt":1,"topicId":null}')
        self.assertEqual(lib.qel_head_dm_metadata_v1(data, n, record, rn, 0, out), 0)  # 7, 5 is out of order
        inv, vn = buf(self.INVOCATIONS)
        q, qn = buf(b"i2")
        out = words(7)
        self.assertEqual(lib.qel_head_dm_metadata_v1(inv, vn, q, qn, 2, out), 3)
        self.assertEqual(self.spans(bytes(inv), out, [1, 3]), [b"e2", b"b"])
        self.assertEqual([out[0], out[5], out[6]], [0xA5A5A5A5] * 3)
        empty, en = buf(b"[]")
        out = words(7)
        self.assertEqual(lib.qel_head_dm_metadata_v1(empty, en, q, qn, 2, out), 1)
        self.assertEqual(list(out), [1] + [0xA5A5A5A5] * 4 + [0, 0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
