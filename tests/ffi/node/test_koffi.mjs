// Loads the built shared object through koffi and calls all ten exports with
// their C types: node tests/ffi/node/test_koffi.mjs path/to/libqel.so
import test from 'node:test';
import assert from 'node:assert/strict';
import koffi from 'koffi';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const lib = koffi.load(process.argv[2] ?? 'libqel.so.1');

const fn = {
  objectEnd: lib.func('uint32_t qel_head_object_end_v1(const uint8_t *data, uint32_t len)'),
  journalSpans: lib.func('uint32_t qel_head_topic_journal_spans_v1(const uint8_t *journal, uint32_t journal_len, _Out_ uint32_t *out, uint32_t out_words)'),
  compactDeltas: lib.func('uint32_t qel_group_compact_deltas_v1(_Inout_ uint8_t *buf, uint32_t len)'),
  completionIndex: lib.func('int64_t qel_head_completion_index_v1(const uint8_t *log, uint32_t log_len, _Out_ uint8_t *out, uint32_t out_cap)'),
  dmBoundary: lib.func('int32_t qel_head_dm_boundary_v1(const uint8_t *data, uint32_t data_len, const uint8_t *query, uint32_t query_len, int32_t mode, _Out_ uint32_t *out)'),
  dmMetadata: lib.func('int32_t qel_head_dm_metadata_v1(const uint8_t *data, uint32_t data_len, const uint8_t *query, uint32_t query_len, uint32_t mode, _Out_ uint32_t *out)'),
  prCi: lib.func('int64_t qel_head_pr_ci_inplace_v1(_Inout_ uint8_t *buf, uint32_t buf_len, const uint8_t *sha, uint32_t sha_len)'),
  patch: lib.func('int32_t qel_head_pr_complete_patch_v1(const uint8_t *patch, uint32_t patch_len, const uint8_t *old_text, uint32_t old_len, const uint8_t *new_text, uint32_t new_len, double expected_additions, double expected_deletions, double expected_changes)'),
  gitIndex: lib.func('uint32_t qel_head_git_index_prefix_v1(const uint8_t *listing, uint32_t len)'),
  mounts: lib.func('uint32_t qel_worker_mount_candidates_v1(const uint8_t *entries, uint32_t entries_len, const uint32_t *ends, uint32_t count, const uint8_t *path, uint32_t path_len, _Out_ uint32_t *out)'),
};

const bytes = (s) => Buffer.from(s, 'utf8');

test('refusals', () => {
  const out = new Uint32Array(8).fill(0xa5a5a5a5);
  const data = bytes('[]');
  assert.equal(fn.objectEnd(null, 5), 0);
  assert.equal(fn.journalSpans(null, 5, out, 8), 0);
  assert.equal(fn.compactDeltas(null, 5), 5);
  assert.equal(fn.completionIndex(null, 5, null, 0), 0);
  assert.equal(fn.dmBoundary(data, 2, data, 2, -1, out), 0);
  assert.equal(fn.dmMetadata(data, 2, data, 2, 3, out), 0);
  assert.equal(fn.prCi(null, 0, null, 0), 0);
  assert.equal(fn.patch(null, 3, null, 0, null, 0, 0, 0, 0), 0);
  assert.equal(fn.gitIndex(data, 2), 0);
  assert.equal(fn.mounts(data, 2, null, 0, data, 2, out), 0);
  assert.deepEqual([...out], new Array(8).fill(0xa5a5a5a5));
});

test('object end', () => {
  for (const [text, want] of [['{}', 2], ['  {"a":1}\n', 9], ['}{}', 0], ['{"a":"\\"}"}', 11]]) {
    const b = bytes(text);
    assert.equal(fn.objectEnd(b, b.length), want, text);
  }
});

test('git index prefix', () => {
  const rec = '100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0\tREADME.md\0';
  const b = bytes(rec + rec.slice(0, 20));
  assert.equal(fn.gitIndex(b, b.length), rec.length);
});

test('mount candidates', () => {
  const paths = ['/', '/home', '/home/user/work', '/homework', '/var'];
  let total = 0;
  const ends = Uint32Array.from(paths.map((p) => (total += p.length)));
  const entries = bytes(paths.join(''));
  const path = bytes('/home/user');
  const out = new Uint32Array(paths.length);
  assert.equal(fn.mounts(entries, entries.length, ends, ends.length, path, path.length, out), 4);
  assert.deepEqual([...out.slice(0, 3)], [0, 1, 2]);
});

const examples = fileURLToPath(new URL('../../../examples/', import.meta.url));
const example = (name) => readFileSync(examples + name);

test('patch completeness takes its three doubles', () => {
  const [patch, oldText, newText] = ['greet.patch', 'greet_old.py', 'greet_new.py'].map(example);
  const check = (a, d, c) => fn.patch(patch, patch.length, oldText, oldText.length, newText, newText.length, a, d, c);
  assert.equal(check(5, 2, 7), 1);
  assert.equal(check(5, 2, 7.5), 0);
  assert.equal(check(5, 3, 8), 0);
});

test('completion index size query, then the text', () => {
  const log = example('session_log.jsonl');
  const n = Number(fn.completionIndex(log, log.length, null, 0));
  assert.ok(n >= 10);
  const out = Buffer.alloc(n);
  assert.equal(Number(fn.completionIndex(log, log.length, out, n)), n);
  assert.equal(out.toString('utf8')[0], '[');
});

test('CI summary written over its buffer', () => {
  const buf = Buffer.from(example('ci_statuses.json'));
  const n = Number(fn.prCi(buf, buf.length, null, 0));
  assert.ok(n >= 2 && n <= buf.length);
  assert.doesNotThrow(() => JSON.parse(buf.subarray(0, n).toString('utf8')));
});
