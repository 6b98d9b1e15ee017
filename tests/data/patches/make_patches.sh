#!/bin/sh
# Regenerates the real patches of this folder: a small repository history is
# built with git in a temporary directory, and each changed file of each
# commit is written as a code-hosting API gives it: the file before
# (NAME.old), after (NAME.new), and its patch with the hunk lines only and no
# final line feed (NAME.patch). cases.txt lists NAME ADDITIONS DELETIONS as
# git diff --numstat counts them.
#   sh tests/data/patches/make_patches.sh
set -eu
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q repo
cd repo
git config user.email dev@example.com
git config user.name dev
git config core.autocrlf false

: > "$out/cases.txt"
case_no=0

# record NAME PATH [DIFF OPTIONS...]: the change of PATH in the last commit.
record() {
    name=$1 path=$2
    shift 2
    case_no=$((case_no + 1))
    if git cat-file -e "HEAD~1:$path" 2>/dev/null; then git show "HEAD~1:$path" > "$out/$name.old"; else : > "$out/$name.old"; fi
    if git cat-file -e "HEAD:$path" 2>/dev/null; then git show "HEAD:$path" > "$out/$name.new"; else : > "$out/$name.new"; fi
    git diff "$@" HEAD~1 HEAD -- "$path" | sed -n '/^@@/,$p' > "$work/p"
    # Drop the final line feed, as the API does.
    head -c $(($(wc -c < "$work/p") - 1)) "$work/p" > "$out/$name.patch"
    set -- $(git diff --numstat "$@" HEAD~1 HEAD -- "$path")
    echo "$name $1 $2" >> "$out/cases.txt"
}

commit() { git add -A && git commit -q -m "$1"; }

# A C source file edited over several commits.
cat > scheduler.c <<'EOF'
#include <stdio.h>
#include <stdlib.h>

struct job {
    int id;
    const char *name;
};

static int compare_jobs(const void *a, const void *b)
{
    const struct job *x = a, *y = b;
    return x->id - y->id;
}

void sort_jobs(struct job *jobs, size_t n)
{
    qsort(jobs, n, sizeof *jobs, compare_jobs);
}

int main(void)
{
    struct job jobs[] = {{3, "link"}, {1, "fetch"}, {2, "build"}};
    sort_jobs(jobs, 3);
    for (size_t i = 0; i < 3; ++i)
        printf("%d %s\n", jobs[i].id, jobs[i].name);
    return 0;
}
EOF
printf 'Release notes\n\nNothing yet.' > NOTES
commit "first"

# One hunk in the middle, and a line appended after a file without a final line feed.
sed -i 's/return x->id - y->id;/return (x->id > y->id) - (x->id < y->id);/' scheduler.c
printf 'Release notes\n\nNothing yet.\nSorting no longer overflows.\n' > NOTES
commit "compare without overflow"
record c_one_hunk scheduler.c
record gained_final_newline NOTES

# Edits at the first line, the middle and the last line: three hunks.
sed -i '1s/^/\/* Job scheduler. *\/\n/' scheduler.c
sed -i 's/{3, "link"}, {1, "fetch"}, {2, "build"}/{3, "link"}, {1, "fetch"}, {2, "build"}, {4, "test"}/' scheduler.c
sed -i 's/i < 3;/i < 4;/; s/sort_jobs(jobs, 3);/sort_jobs(jobs, 4);/' scheduler.c
printf '\n/* end of scheduler.c */\n' >> scheduler.c
printf 'Release notes\n\nSorting no longer overflows.\nA test job was added.' > NOTES
commit "test job"
record c_edges scheduler.c
record c_edges_u0 scheduler.c -U0
record c_edges_u1 scheduler.c -U1
record lost_final_newline NOTES

# A new file, holding UTF-8 text and empty lines.
cat > greetings.txt <<'EOF'
Grüße aus Köln

こんにちは、世界
Привет, мир

	indented with a tab
emoji: 😀🚀
EOF
commit "greetings"
record new_file greetings.txt

# A long file with scattered changes: many hunks with gaps between them.
i=1
: > table.txt
while [ $i -le 400 ]; do
    echo "row $i: value $((i * 7 % 101)) status ok" >> table.txt
    i=$((i + 1))
done
commit "table"
for n in 5 40 41 97 150 151 152 230 300 396; do
    sed -i "s/^row $n: value \([0-9]*\) status ok$/row $n: value \1 status changed/" table.txt
done
sed -i '200d; 260a\
row 260b: inserted' table.txt
commit "table changes"
record table_many_hunks table.txt
record table_many_hunks_u0 table.txt -U0
record table_patience table.txt --diff-algorithm=patience -U5

# Carriage returns stay in the lines (no function context: rows start with digits).
printf '1,alpha\r\n2,beta\r\n3,gamma\r\n4,delta\r\n' > data.csv
commit "csv"
printf '1,alpha\r\n2,BETA\r\n3,gamma\r\n4,delta\r\n5,epsilon\r\n' > data.csv
commit "csv edit"
record crlf_rows data.csv

# Changes to the greetings, then the file removed.
sed -i 's/Привет, мир/Привет, мир!/; /^emoji/d' greetings.txt
commit "greetings edit"
record utf8_edit greetings.txt
git rm -q greetings.txt
commit "no greetings"
record deleted_file greetings.txt

# Whole content replaced, with no final line feed on either side.
printf 'old first\nold second' > NOTES
commit "notes rewrite"
record replaced_no_newline NOTES
printf 'new first\nnew second' > NOTES
commit "notes rewrite again"
record both_without_newline NOTES
