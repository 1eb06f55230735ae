// Places where the machine's git once lost work, reported a failure as success or gave a plainly
// wrong result: each compared with the host's git where the behaviour is git's, else checked for
// the machine's own refusal.
#include "git_host_fixture.h"

namespace tw::command_test {
namespace {

// Leaves one commit that holds a file a with the single line a. The text ends in "&& ", so a test
// can append its next command directly, and that command runs only if the commit worked. The steps
// are quiet and add nothing to the output under test. It needs a repository in the current
// directory and does not make one, which is why the tests that call expect_cases put git init in
// front of it.
constexpr const char* kOne = "echo a > a && git add a && git commit -qm one && ";
// Lists directories as well as files, so an emptied directory that was left behind shows up. The
// prune covers only the store at the top; the store of a nested repository would be listed. find
// reports names in directory order, which can differ between two file systems, hence the sort.
constexpr const char* kTree = "find . -path ./.git -prune -o -print | sort";

// Each entry pairs a name with a shell script, and no expected output stands here because the
// host's git supplies it at run time. A new entry has to print whatever it wants compared, and
// must not print anything that differs between two runs, such as a temporary path.
TEST(GitMends, SequencesMatchTheHostsGit) {
    // GTEST_SKIP returns from the test body, so without a git to compare with no script runs and
    // the test counts as skipped, not as passed.
    if (!host_has_git()) GTEST_SKIP() << "no git on the host";
    // Copied into a std::string because the table joins it to string literals: + on two char
    // pointers does not compile.
    const std::string one = kOne;
    const std::string tree = kTree;
    // After this prefix main has the directory d with d/f in it, while branch two, one commit
    // ahead and checked out, has a plain file d. The git rm must come before the echo, since the
    // shell cannot write a file where the directory still stands.
    const std::string swap =
        "mkdir d && echo f > d/f && git add . && git commit -qm one && git switch -qc two && git rm -rq d && "
        "echo file > d && git add d && git commit -qm two && ";
    // Where a script must go on after a failure it uses ";" and prints $?, so that the status is
    // compared as text. In the first entry HEAD@{1} is the commit two stood on before the reset to
    // main, so the second reset brings the file d back; main is an ancestor of two, so the closing
    // merge only moves three forward. The blame entry writes the octal bytes 377 and 376, which
    // cannot occur in valid UTF-8.
    const std::vector<Sequence> table = {
        {"a directory and a file trade places across switch, reset and a fast-forward merge",
         swap + "git switch -q main && " + tree + " && git switch -q two && " + tree + " && cat d && " +
             "git reset -q --hard main && " + tree + " && git reset -q --hard HEAD@{1} && " + tree +
             " && git switch -q -c three main && git merge -q two && " + tree},
        {"mv keeps the unstaged edit unstaged",
         one + "echo x >> a && git mv a b && git status -s && git status --porcelain=v2 && git diff --cached --stat"},
        {"rm stages the removal of a file already deleted",
         one + "rm a && git rm a && git status -s"},
        {"clean inside an untracked directory leaves it and its parents",
         one + "mkdir -p u/v && echo 1 > u/v/f && echo 2 > u/g && cd u/v && git clean -fd >/dev/null; cd ../.. && " + tree},
        {"a broken branch fails log", one + "echo garbage > .git/refs/heads/main && git log; echo rc=$?"},
        {"blame of bytes that are not UTF-8 and line ranges to the end",
         "printf '\\377\\376 x\\nok\\n' > a && git add a && git commit -qm one && printf '\\377\\376 x\\nmid\\nok\\n' > a && "
         "git commit -qam two && git blame -s a && git blame -s -L 2 a && git blame -s -L 2,2 a"},
        {"empty files in cached diffs",
         one + "touch e && git add e && git diff --cached && git commit -qm two && git rm -q e && git diff --cached"},
        {"ignored directories fold separately from untracked ones",
         "printf '*.o\\nbuild/\\n' > .gitignore && mkdir -p x sub/build y/z && touch x/a.o sub/build/o sub/keep y/z/b.o y/c && "
         "git status -s --ignored && git status --porcelain --ignored -uall"},
        {"the current directory shows as ./ and porcelain names paths from the top",
         one + "mkdir u && echo 1 > u/f && cd u && git status -s && git status --porcelain"},
        {"a symmetric range lists both sides",
         one + "git switch -qc b && echo b >> a && git commit -qam bside && git switch -q main && echo m > m && "
               "git add m && git commit -qm mside && git log --format=%s main...b && git rev-list --count b...main"},
        {"every -e pattern is searched",
         "printf 'x1\\ny2\\nz3\\n' > a && git add a && git commit -qm one && git grep -e x -e y && git grep -n -e z -e x a"},
        {"short names of nested branches",
         one + "git switch -qc feature/x && git symbolic-ref --short HEAD && git rev-parse --abbrev-ref HEAD"},
        {"sections and keys are case-insensitive, subsections kept",
         "printf '[remote \"Up\"]\\n\\turl = u\\n[Core]\\n\\tFileMode = false\\n' >> .git/config && "
         "git config remote.Up.url && git config CORE.FILEMODE && git config remote.up.url; echo rc=$?"},
        {"a repository nested in the work tree shows as one untracked directory and is never cleaned",
         one + "mkdir inner && cd inner && git init -q && echo precious > p && git add p && git commit -qm inner && "
               "cd .. && git status --porcelain && git status -s -uall && git clean -nd && git clean -fdx && cat inner/p && "
               "cd inner && git log --format=%s && git status --porcelain"},
        {"every -m of an annotated tag is a paragraph of its message",
         one + "git tag -a v1 -m 'line one' -m 'para two' && git tag -n && git show v1 | sed -n 5,8p"},
        {"options of an alias apply as typed",
         one + "echo b >> a && git commit -qam two && git config alias.co 'checkout -q' && git co HEAD~1 && "
               "git status | head -1 | cut -c1-16"},
    };
    expect_sequences_match_host(table);
}

TEST(GitMends, DistantEditsMergeCleanlyInALongFile) {
    if (!host_has_git()) GTEST_SKIP() << "no git on the host";
    // After a true merge HEAD~1 is the first parent, main's own commit, so the closing diff should
    // hold just the line that came from side: one insertion and one deletion. If the merge had
    // made no commit, HEAD~1 would be the base and main's two edits would show as well. The
    // merge's messages are dropped, and the echo keeps its status.
    expect_sequences_match_host({
        {"edits at lines 10 and 2990 on one side, 1500 on the other",
         "seq 3000 > f && git add f && git commit -qm base && git switch -qc side && sed -i '1500s/.*/SIDE/' f && "
         "git commit -qam side && git switch -q main && sed -i '10s/.*/TEN/;2990s/.*/END/' f && git commit -qam main && "
         "git merge -q side -m merged >/dev/null; echo rc=$?; sed -n '10p;1500p;2990p' f && git diff HEAD~1 --stat",
         false},
    });
}

// Many of these commands are meant to fail. Their scripts then print the status and the files a
// careless command would have overwritten, so lost work shows as a difference in the compared text
// even when the status agrees.
TEST(GitMends, NoLostWorkNoDamagedStateAndOptionsThatWork) {
    if (!host_has_git()) GTEST_SKIP() << "no git on the host";
    const std::string one = kOne;
    // Run after the refused patches to show that none of them left a file. The patch itself is
    // written to ../p.diff, above the work tree, so it does not appear in this listing.
    const std::string tree = kTree;
    // A patch that creates one file with the line hi. The shell's printf fills %s from the
    // argument appended after the trailing space, so p=.git/x gives the header +++ b/.git/x. The
    // -- is needed because the format itself begins with dashes and would otherwise be read as
    // options. The doubled backslashes leave the \n for printf to expand.
    const std::string patch = "printf -- '--- /dev/null\\n+++ b/%s\\n@@ -0,0 +1 @@\\n+hi\\n' ";
    // Assignments in front of a command hold for that command alone. In the sorting entry the
    // first commit and the annotated tag t2 get this time, while the second commit keeps the date
    // of the surrounding environment. The @ marks the number as seconds since the epoch.
    const std::string dated = "GIT_AUTHOR_DATE='@1700000300 +0000' GIT_COMMITTER_DATE='@1700000300 +0000' ";
    const std::vector<Sequence> table = {
        {"cherry-pick and revert keep an untracked file where the result puts one",
         "echo a > a && echo u > u && git add . && git commit -qm one && git rm -q u && git commit -qm rmu && "
         "echo mine > u && git revert --no-edit HEAD; echo rc=$?; cat u; rm u && git switch -qc side && echo v > v && "
         "git add v && git commit -qm addv && git switch -q main && echo mine > v && git cherry-pick side; echo rc=$?; "
         "cat v; git status -s; git log --oneline | wc -l"},
        {"apply refuses paths into the store and writes nothing",
         "for p in .git/x a/.git/x .GIT/x .git git~1/y .git./z; do " + patch +
             "$p > ../p.diff; git apply ../p.diff; echo rc=$?; git apply --check ../p.diff; echo rc=$?; done; "
             "printf -- '--- a/.git/HEAD\\n+++ b/.git/HEAD\\n@@ -1 +1 @@\\n-ref: refs/heads/main\\n+x\\n' > ../p.diff; "
             "git apply ../p.diff; echo rc=$?; cat .git/HEAD; " + tree},
        {"a broken branch is left out of listings and fails as a revision",
         one + "echo not-a-sha > .git/refs/heads/b && echo bad > .git/refs/tags/t && git branch && git tag && "
               "git for-each-ref && git log --oneline | wc -l"},
        {"a broken branch does not resolve",
         one + "echo not-a-sha > .git/refs/heads/b && git log b; echo rc=$?; git switch b; echo rc=$?", false},
        {"a HEAD that is not a ref makes no repository and nothing is written",
         one + "echo garbage > .git/HEAD && git commit --allow-empty -m x; echo rc=$?; git status; echo rc=$?; "
               "cat .git/HEAD; ls .git/refs/heads",
         false},
        {"a broken current branch is not committed over",
         one + "echo garbage > .git/refs/heads/main && git commit --allow-empty -m x; echo rc=$?; "
               "cat .git/refs/heads/main; git status -s"},
        {"remote add of an existing remote",
         "git remote add o u1 && git remote add o u2; echo rc=$?; git remote get-url o; git config remote.x.fetch f; "
         "git remote add x u; echo rc=$?"},
        {"grep --cached searches the staged contents",
         "echo x1 > a && git add a && git commit -qm one && echo x2 > a && echo x3 > b && git add b && echo x4 > b && "
         "git grep --cached x && git grep --cached -n x -- b && rm a && git grep --cached -c x && git grep x; "
         "git grep --cached x HEAD; echo rc=$?"},
        {"describe --abbrev and --long, with and without --tags",
         "git commit -q --allow-empty -m one && git tag -a v1 -m v1 && git tag light && git commit -q --allow-empty -m two && "
         "git describe --abbrev=0 && git describe --tags --abbrev=0 && "
         "for o in --abbrev=10 --abbrev=2 --abbrev=41 --long; do git describe $o | awk -F-g '{ print $1, length($2) }'; "
         "done; git describe --long --abbrev=0; echo rc=$?; git describe --abbrev=x; echo rc=$?; git checkout -q v1 && "
         "git describe --long | awk -F-g '{ print $1, length($2) }' && git describe --tags --abbrev=0"},
        {"blame -e shows addresses",
         "printf '1\\n2\\n' > f && git add f && git commit -qm one && printf '1\\n2\\n3\\n' > f && "
         "GIT_AUTHOR_EMAIL=longer@example.com git commit -qam two && git blame -e f && "
         "git blame --show-email -s f | head -1"},
        {"for-each-ref sorts and counts",
         dated + "git commit -q --allow-empty -m one && git branch zz && git commit -q --allow-empty -m two && "
                 "git branch aa && git tag t1 HEAD~1 && " + dated + "git tag -a t2 -m t2 HEAD~1 && "
                 "for k in refname -refname committerdate -committerdate authordate creatordate -creatordate; "
                 "do echo \"$k: $(git for-each-ref --format='%(refname)' --sort=$k | tr '\\n' ' ')\"; done; "
                 "ids=$(git for-each-ref --format='%(objectname)' --sort=objectname) && [ \"$ids\" = \"$(sort <<< \"$ids\")\" ] && "
                 "echo sorted; "
                 "git for-each-ref --format='%(refname)' --sort=objectname --sort=-refname --count=2; "
                 "git for-each-ref --format='%(refname)' --count 1 --sort -refname; git for-each-ref --sort=nope; echo rc=$?; "
                 "git for-each-ref --count=x; echo rc=$?"},
        {"rm of a deleted file whose staged content differs from HEAD",
         one + "echo b > a && git add a && rm a && git rm a; echo rc=$?; git status -s; echo n > n && git add n && "
               "rm n && git rm n; echo rc=$?; git status -s"},
        {"checkout -f throws local changes away",
         "echo a > a && echo k > k && git add . && git commit -qm one && git switch -qc other && echo a2 > a && "
         "echo u > u && git add . && git commit -qm two && git switch -q main && echo local > a && echo kl > k && "
         "echo s > s && git add s && echo mine > u && echo x > x && git checkout -f other; echo rc=$?; git status -s; "
         "cat a k u x; git log --oneline -1 | cut -c9-; echo zz > a && git checkout -f other && cat a && "
         "echo zz > a && git checkout -f && cat a && echo zz > a && git switch -f main && cat a && git status -s"},
        {"an aborted merge, cherry-pick or revert keeps edits of files it did not touch, staged or not",
         "printf '1\\n2\\n' > f && echo u > u && git add . && git commit -qm one && git switch -qc side && "
         "printf '1\\ns\\n' > f && git commit -qam side && git switch -q main && printf '1\\nm\\n' > f && "
         "git commit -qam main && echo mine >> u && git merge side >/dev/null 2>&1; git merge --abort; git status -s; "
         "git cherry-pick side >/dev/null 2>&1; git cherry-pick --abort; git status -s; cat f u; "
         "echo mine >> f && git revert --no-edit HEAD >/dev/null 2>&1; git revert --abort 2>/dev/null; git status -s; "
         "git cherry-pick side >/dev/null 2>&1; git cherry-pick --abort 2>/dev/null; git status -s; cat f u; "
         "echo n > n && git add n u && git revert --no-edit HEAD >/dev/null 2>&1; git revert --abort 2>/dev/null; "
         "git status -s; cat n u",
         false},
        {"deletions come first in a change of a long file",
         "seq 3000 | sed 's/^/line /' > f && git add f && git commit -qm one && sed -i -e '573i NEW' -e '1954s/.*/Y/' f && "
         "git diff | grep -v '^index'"},
    };
    expect_sequences_match_host(table);
}

// The machine's own refusals: nothing is written, and the status tells the failure.
TEST(GitMends, DamagedObjectsAndUnappliablePatchesChangeNothing) {
    // Here the output is written out: stdout, then the exit status, then stderr. The 0 is the
    // status of each script's last command; the failures show as rc lines. Without -w, hash-object
    // only computes the id, which names the object's file directly under .git/objects, so the echo
    // damages the blob of a. Both ls calls print nothing, which proves that neither checkout nor
    // reset made a file from it. In the second case the patch asks for a rename and a mode change
    // besides its edit, and a keeps both its name and its two lines.
    expect_cases({
        {std::string("mkdir -p /w && cd /w && git init -q && ") + kOne +
             "id=$(git hash-object a) && echo garbage > .git/objects/$id && rm a && git checkout -- a; echo rc=$?; "
             "ls; git cat-file -p $id; echo rc=$?; git reset -q --hard; echo rc=$?; ls",
         "rc=128\nrc=128\nrc=128\n", 0,
         "fatal: loose object 78981922613b2afb6025042ff6bd878ac1994e85 is corrupt\n"
         "fatal: loose object 78981922613b2afb6025042ff6bd878ac1994e85 is corrupt\n"
         "fatal: loose object 78981922613b2afb6025042ff6bd878ac1994e85 is corrupt\n"},
        {std::string("mkdir -p /w && cd /w && git init -q && printf 'a\\nb\\n' > a && git add a && git commit -qm one && "
                     "printf 'diff --git a/a b/b\\nold mode 100644\\nnew mode 100755\\nsimilarity index 50%%\\n"
                     "rename from a\\nrename to b\\nindex 422c2b7..0f7bc76\\n--- a/a\\n+++ b/b\\n@@ -1,2 +1,2 @@\\n a\\n-b\\n+c\\n' "
                     "> ../p.diff && git apply ../p.diff; echo rc=$?; ls; cat a; git status -s"),
         "rc=1\na\na\nb\n", 0,
         "error: a: renames, copies and mode changes cannot be applied\nerror: patch does not apply\n"},
    });
}

// A repository nested in the work tree is another repository's business: adding everything
// records none of its files (its store included), and a clean of an untracked directory around it
// leaves it whole.
TEST(GitMends, NestedRepositoriesAreLeftAlone) {
    // The host's git would record each nested repository as a gitlink entry, so the expected text
    // stands here instead of being compared with it. The subshells bring the script back to /w
    // after each init. The clean removes x/junk but not x/deep, so ls x prints deep; add -A then
    // leaves a as the one indexed path, and both directories remain untracked. The last two
    // commands run inside x/deep: its log prints in, and its status prints nothing because it is
    // unharmed.
    expect_cases({
        {std::string("mkdir -p /w && cd /w && git init -q && ") + kOne +
             "mkdir -p inner x/deep && (cd inner && git init -q && echo p > p && git add p && git commit -qm in) && "
             "(cd x/deep && git init -q && echo q > q && git add q && git commit -qm in) && echo junk > x/junk && "
             "git clean -nd && git clean -fd >/dev/null && ls x && git add -A && git ls-files && git status --porcelain && "
             "cd x/deep && git log --format=%s && git status --porcelain",
         "Would remove x/junk\ndeep\na\n?? inner/\n?? x/\nin\n", 0, ""},
    });
}

// A ref's text is an object id or a "ref: " line; anything else is broken and used by no command.
TEST(GitMends, BrokenRefsAreNeitherUsedNorWrittenOver) {
    // Ends like kOne in "&& ", so each case goes straight on from a repository at /w with one
    // commit on main.
    const std::string repo = std::string("mkdir -p /w && cd /w && git init -q && ") + kOne;
    // These two lines follow each ambiguous argument error. rev-parse stops at its first bad
    // argument, so for "index config" the error and this advice appear once, for index. Both words
    // name files of the store, which must not be read as refs.
    const std::string ambiguous = "Use '--' to separate paths from revisions, like this:\n"
                                  "'git <command> [<revision>...] -- [<file>...]'\n";
    // In the first case c holds a "ref: " line and resolves to the same id as main, which sets it
    // apart from the broken b. In the last case $c is left unquoted so that the shell splits
    // 'reset -q --hard' into words. Five commands give five times rc=128, and afterwards the index
    // still lists a and the branch file still reads garbage, so none of them repaired or replaced
    // it.
    expect_cases({
        {repo + "echo not-a-sha > .git/refs/heads/b && git rev-parse b; echo rc=$?; git rev-parse index config; "
                "echo rc=$?; echo 'ref: refs/heads/main' > .git/refs/heads/c && [ $(git rev-parse c) = $(git rev-parse main) ] && "
                "echo followed",
         "rc=128\nrc=128\nfollowed\n", 0,
         "fatal: ambiguous argument 'b': unknown revision or path not in the working tree.\n" + ambiguous +
             "fatal: ambiguous argument 'index': unknown revision or path not in the working tree.\n" + ambiguous},
        // The store below is skipped as no repository: the one above is found.
        {repo + "mkdir -p sub/.git && echo junk > sub/.git/HEAD && cd sub && git rev-parse --show-toplevel && "
                "cd .. && echo junk > .git/HEAD && git status; echo rc=$?; cat .git/HEAD",
         "/w\nrc=128\njunk\n", 0,
         "fatal: not a git repository (or any parent up to mount point /)\n"
         "Stopping at filesystem boundary (GIT_DISCOVERY_ACROSS_FILESYSTEM not set).\n"},
        {repo + "echo garbage > .git/refs/heads/main && for c in 'reset -q --hard' 'merge main' stash 'rebase main' "
                "'cherry-pick main'; do git $c; echo rc=$?; done; git ls-files; ls .git/refs/heads; cat .git/refs/heads/main",
         "rc=128\nrc=128\nrc=128\nrc=128\nrc=128\na\nmain\ngarbage\n", 0,
         "fatal: your current branch appears to be broken\nfatal: your current branch appears to be broken\n"
         "fatal: your current branch appears to be broken\nfatal: your current branch appears to be broken\n"
         "fatal: your current branch appears to be broken\n"},
    });
}

}  // namespace
}  // namespace tw::command_test
