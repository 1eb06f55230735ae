// git branch, switch, checkout, restore, reset, rm, mv, clean, ls-files, ls-tree, cat-file, tag,
// config, remote and the ref and history plumbing inside the machine: the behaviour of its own
// that the host's git does not share, the refusals, and the cases where nothing may be lost.
#include <gtest/gtest.h>

#include "case_fixture.h"
#include "commands/git/work_commands.h"

namespace tw::command_test {
namespace {

// Most tests here append commands to this script and compare stdout, stderr and status; only the
// ref format test calls functions directly. The script leaves main with two commits. In HEAD~1 the
// file a holds "a", in HEAD it holds "a" and "b", and d/f is the same in both. Many expectations
// rest on this: a switch between the commits must rewrite a but never d/f. Some tests write state
// files under .git by hand, such as MERGE_HEAD and MERGE_STAGES, to stage a merge without running
// one.
const std::string kRepo =
    "export GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@x; mkdir -p /w && cd /w && git init -q -b main && "
    "echo a > a && mkdir d && echo f > d/f && git add . && git commit -qm one && echo b >> a && "
    "git commit -qam two && ";

// The prefix needs a machine where /w/d does not exist yet: its mkdir would fail otherwise, and
// the "&&" chain would skip the commits.
Ran in_repo(const std::string& script) { return run(kRepo + script); }

TEST(GitRefFormat, AtomsAndFailures) {
    const std::string id = "0123456789abcdef0123456789abcdef01234567";
    // The short form drops refs/heads/ and lstrip=2 drops the first two components, so both leave
    // a/b, slash included.
    EXPECT_EQ(git_for_each_ref_format("%(refname) %(refname:short) %(refname:lstrip=2)", "refs/heads/a/b", id),
              "refs/heads/a/b a/b a/b");
    // Only "%(" opens an atom, so a lone "%" and "%x" are copied as they stand.
    EXPECT_EQ(git_for_each_ref_format("%(objectname:short)%(objecttype) 100% %x", "refs/tags/v", id),
              "0123456commit 100% %x");
    EXPECT_EQ(git_for_each_ref_format("%(objectname)", "refs/tags/v", id), id);
    // An unknown atom, one that is not closed, an lstrip count of 1 and a name in capitals each
    // give no result, so a caller can refuse the format instead of printing half of it.
    for (std::string_view bad : {"%(subject)", "%(refname", "%(refname:lstrip=1)", "%(REFNAME)"})
        EXPECT_FALSE(git_for_each_ref_format(bad, "refs/heads/x", id)) << bad;
    // The star crosses slashes, and a pattern without one must match the whole name and not just
    // its start.
    EXPECT_TRUE(git_ref_pattern_matches("feat*", "feature/x"));
    EXPECT_FALSE(git_ref_pattern_matches("feat", "feature"));
}

TEST(GitBranch, RenameOntoItselfKeepsTheBranch) {
    // A rename that writes the new name and then deletes the old one would lose the branch when
    // both are the same. The rev-parse proves that the ref still resolves.
    Ran r = in_repo("git branch -M main main; echo rc=$?; git branch -m main; echo rc=$?; git branch && "
                    "git rev-parse --short main >/dev/null && echo kept");
    EXPECT_EQ(r.out, "rc=0\nrc=0\n* main\nkept\n");
}

TEST(GitBranch, MessagesOfItsOwn) {
    // The same kind of bad name ends differently by command: creating a branch answers with the
    // usage text and 129, renaming with a fatal error and 128. The -r call prints nothing and only
    // the option after it fails.
    expect_cases({
        {kRepo + "git branch -d main", "", 1, "error: cannot delete branch 'main' checked out\n"},
        {kRepo + "git branch -D nope", "", 1, "error: branch 'nope' not found\n"},
        {kRepo + "git branch 'bad name'", "", 129, "usage: git branch NAME [START_POINT]\n"},
        {kRepo + "git branch -m x 'a b'", "", 128, "fatal: invalid branch name: a b\n"},
        {kRepo + "git branch x nosuch", "", 128, "fatal: not a valid object name: 'nosuch'\n"},
        {kRepo + "git branch --format='%(subject)'", "", 129, "error: unsupported branch format: %(subject)\n"},
        {kRepo + "git branch -r; git branch --bogus", "", 129, "error: unsupported branch option: --bogus\n"},
        {kRepo + "git branch -d", "", 129, "usage: git branch (-d|-D) NAME...\n"},
    });
    Ran detached = in_repo("git checkout -q HEAD~1 && git branch -v && git branch -m x");
    EXPECT_EQ(detached.err, "fatal: cannot rename a detached HEAD\n");
    // The text before the id is 20 characters long, then come seven digits and ") ", 29 in all.
    // The id is taken from the output itself, so the check fixes its width and surroundings
    // without knowing its value.
    EXPECT_EQ(detached.out.substr(0, 29), "* (HEAD detached at " + detached.out.substr(20, 7) + ") ");
}

TEST(GitSwitch, PreviousBranchDetachAndRefusals) {
    Ran detach = in_repo("git checkout HEAD~1");
    EXPECT_EQ(detach.status, 0);
    // The commit id in the middle varies, so only the start and the end of the message are
    // compared.
    EXPECT_TRUE(detach.err.starts_with("Note: switching to 'HEAD~1'.\nHEAD is now at ")) << detach.err;
    EXPECT_TRUE(detach.err.ends_with(" one\n")) << detach.err;
    // Checkout detaches on HEAD~1 where switch refuses it. In the last case MERGE_HEAD is written
    // by hand to look like a merge in progress; that refusal comes before PREV_HEAD is written,
    // hence "none".
    expect_cases({
        {"mkdir /w && cd /w && git init -q && git switch -", "", 128, "fatal: no previous branch to switch to\n"},
        {kRepo + "git switch HEAD~1", "", 128, "fatal: invalid reference: HEAD~1\n"},
        {kRepo + "git checkout -b a b c", "", 129, "usage: git checkout [-b] BRANCH | [REVISION] -- PATH...\n"},
        {kRepo + "git switch -c x && git switch -c x", "", 128,
         "Switched to a new branch 'x'\nfatal: a branch named 'x' already exists\n"},
        {kRepo + "git branch o HEAD~1 && git rev-parse HEAD > .git/MERGE_HEAD && git switch o; echo rc=$?; "
                 "test -e .git/PREV_HEAD || echo none",
         "rc=128\nnone\n", 0,
         "fatal: cannot switch branch while merging\nConsider \"git merge --abort\" to give it up.\n"},
    });
    // A refused switch has still named the branch it was leaving.
    Ran refused = in_repo("git branch o HEAD~1 && echo x >> a && git switch o; cat .git/PREV_HEAD; git status -s");
    // The two commits differ in a, so its local edit blocks the switch and is still there
    // afterwards, while PREV_HEAD already names main.
    EXPECT_EQ(refused.out, "main\n M a\n");
}

TEST(GitSwitch, StagedChangesSurviveTheSwitch) {
    // Both commits agree on d/f and neither has n, so the staged removal and the staged addition
    // can be carried over. The file d/f stays on disk without an index entry, which is why d/ also
    // shows as untracked.
    Ran r = in_repo("git branch o HEAD~1 && echo n > n && git add n && git rm -q --cached d/f && git switch -q o && "
                    "git status -s && cat .git/PREV_HEAD && git switch -q - && git branch --show-current");
    EXPECT_EQ(r.out, "D  d/f\nA  n\n?? d/\nmain\nmain\n");
}

TEST(GitCheckout, ConflictSides) {
    // Each MERGE_STAGES line is stage, blob id and path, with 2 for our side and 3 for theirs.
    // Here a has both sides, "a" as ours and "a", "b" as theirs, while d/f has only theirs. The
    // blobs are stored with -w so that they can be checked out, and the junk in the files shows
    // whether a checkout wrote them.
    const std::string conflicted =
        kRepo + "git hash-object -w d/f >/dev/null && git hash-object -w a > /tmp/theirs && "
                "printf '2\\t%s\\ta\\n3\\t%s\\ta\\n3\\t%s\\td/f\\n' $(git rev-parse HEAD~1:a) $(cat /tmp/theirs) "
                "$(git rev-parse :d/f) > .git/MERGE_STAGES && echo junk > a && echo junk > d/f && ";
    // Asking for a side that is not recorded must leave the file alone, so d/f still reads "junk".
    // The status 0 in that case belongs to the cat after the semicolon.
    expect_cases({
        {conflicted + "git checkout --theirs a d/f && cat a d/f", "Updated 2 paths from the index\na\nb\nf\n"},
        {conflicted + "git restore --ours a && cat a", "Updated 1 path from the index\na\n"},
        {conflicted + "git checkout --ours d/f; cat d/f", "junk\n", 0, "error: path 'd/f' does not have their version\n"},
        {conflicted + "git checkout --ours", "", 129, "usage: git checkout --ours|--theirs PATH...\n"},
    });
}

TEST(GitRestore, OnlyTrackedPathsAreTouched) {
    // The dot selects tracked paths only, so u and e/v survive both restores. With --source the
    // older content goes to the work tree but not to the index, so a shows as modified in the
    // second status column.
    Ran r = in_repo("echo u > u && mkdir e && echo v > e/v && echo x >> a && git restore . && cat u e/v a && "
                    "git restore --source=HEAD~1 . && cat u a && git status -s");
    EXPECT_EQ(r.out, "u\nv\na\nb\nu\na\n M a\n?? e/\n?? u\n");
    expect_cases({
        {kRepo + "git restore --source=nope a", "", 128, "fatal: unknown restore source\n"},
        {kRepo + "git restore -s", "", 129, "error: --source requires a revision\n"},
        {kRepo + "git restore", "", 128, "fatal: you must specify path(s) to restore\n"},
    });
}

TEST(GitReset, OwnListingAndRefusals) {
    // The reflog keeps the revision as it was typed, HEAD~1; cut removes the id in front of it
    // because that varies.
    expect_cases({
        {kRepo + "rm d/f && git reset", "Unstaged changes after reset:\nM\td/f\n"},
        {kRepo + "git reset --hard a", "", 129, "error: a pathspec cannot be combined with --soft or --hard\n"},
        {kRepo + "git reset --soft HEAD~1 && git reflog -1 | cut -d' ' -f2-", "HEAD@{0}: reset: moving to HEAD~1\n"},
    });
}

TEST(GitRmMv, RefusalsLeaveEverythingInPlace) {
    // In the first case x/f is staged as a file but is a directory on disk, so rm refuses and the
    // entry stays, shown as AD. Paths inside .git count as outside the work tree, which keeps rm
    // away from the repository's own files. Cases with a semicolon run status after the refusal to
    // show that nothing moved, so their status is not that of the refused command.
    expect_cases({
        {kRepo + "mkdir -p x/a && echo 1 > x/f && git add x/f && rm x/f && mkdir x/f && git rm x/f; git status -s",
         "AD x/f\n", 0, "fatal: pathspec 'x/f' is missing\n"},
        {kRepo + "git rm ../x", "", 128, "fatal: pathspec '../x' is outside the working tree\n"},
        {kRepo + "git rm .git/HEAD", "", 128, "fatal: pathspec '.git/HEAD' is outside the working tree\n"},
        {kRepo + "git rm", "", 129, "error: git rm requires between 1 and 256 file paths\n"},
        {kRepo + "git mv a d/f x; echo rc=$?; git status -s", "rc=129\n", 0,
         "error: destination must be a directory when moving several sources\n"},
        {kRepo + "echo u > u && git mv u v; git status -s", "?? u\n", 0, "fatal: bad source, source=u, destination=v\n"},
        {kRepo + "git mv a", "", 129, "usage: git mv SOURCE... DESTINATION\n"},
    });
    // A conflicted path can be removed without -f although its file was edited. Its stage entry
    // goes too, and as it was the last one the MERGE_STAGES file must disappear with it.
    Ran conflicted = in_repo("printf '2\\t%s\\ta\\n' $(git rev-parse :a) > .git/MERGE_STAGES && echo x >> a && "
                             "git rm -q a && test ! -e .git/MERGE_STAGES && git status -s");
    EXPECT_EQ(conflicted.out, "D  a\n");
    // Moving a directory moves its tracked files one by one: f arrives in e while the untracked u
    // stays in d. The symlink is moved as a link, so it keeps mode 120000 and its target instead
    // of becoming a copy of a.
    Ran moved = in_repo("echo u > d/u && git mv d e && ls d && ls e && ln -s a l && git add l && git mv l m && "
                        "git ls-files -s m | cut -c1-6 && readlink m");
    EXPECT_EQ(moved.out, "u\nf\n120000\na\n");
}

TEST(GitClean, StaysInItsDirectoryAndKeepsIgnoredFiles) {
    // Run from d, clean looks only below d, so u at the top survives, yet it names paths from the
    // top of the tree. The dot is compared literally with work-tree paths, so the later call
    // selects nothing and u is still there.
    Ran sub = in_repo("echo u > u && echo v > d/v && mkdir d/n && echo 1 > d/n/1 && cd d && git clean -fd && cd .. && "
                      "ls u && ls d && git clean -f . && ls u");
    EXPECT_EQ(sub.out, "Removing d/n/\nRemoving d/v\nu\nf\nu\n");
    // The untracked .gitignore is itself removed by the first clean, but its rule still protects
    // secret.env in that run, although the output says "Removing n/". Only -x takes the ignored
    // file as well.
    Ran ignored = in_repo("echo '*.env' > .gitignore && mkdir n && echo s > n/secret.env && echo t > n/t && "
                          "git clean -fd && cat n/secret.env && git clean -fdx && ls");
    EXPECT_EQ(ignored.out, "Removing .gitignore\nRemoving n/\ns\nRemoving n/\na\nd\n");
    EXPECT_EQ(in_repo("git clean").err, "fatal: clean.requireForce is true and -f not given: refusing to clean\n");
}

TEST(GitTag, DeletingATagRemovesItsAnnotation) {
    // If the annotation outlived its tag, the new lightweight v1 would show "note" and report type
    // tag. Forcing v2 over an annotated tag must drop the annotation in the same way.
    Ran r = in_repo("git tag -a v1 -m note && git tag -d v1 >/dev/null && git tag v1 && git tag -n && "
                    "git cat-file -t v1 && git tag -a v2 -m x && git tag -f v2 && git cat-file -t v2");
    EXPECT_EQ(r.out, "v1\ncommit\ncommit\n");
    // With -n only the first line of a tag message is listed, so "second" does not appear.
    expect_cases({
        {kRepo + "git tag bad..name", "", 128, "fatal: invalid tag name: bad..name\n"},
        {kRepo + "git tag -x", "", 129, "error: unsupported tag option: -x\n"},
        {kRepo + "git tag v HEAD~5", "", 128, "fatal: not a valid object name: 'HEAD~5'\n"},
        {kRepo + "git tag -a v -m 'first\nsecond' && git tag -n", "v               first\n"},
        {kRepo + "git tag --points-at nope", "", 128,
         "fatal: ambiguous argument 'nope': unknown revision or path not in the working tree.\n"
         "Use '--' to separate paths from revisions, like this:\n'git <command> [<revision>...] -- [<file>...]'\n"},
    });
}

TEST(GitConfigCommand, ScopesAndRefusals) {
    // Unset removes every value of a key: after adding x and y the lookup fails with 1 instead of
    // falling back to x. A value with a newline and a key without a dot are both refused. Outside
    // a repository a plain lookup is fatal while --global works, since it reads and writes
    // /root/.gitconfig.
    expect_cases({
        {kRepo + "git config --system a.b", "", 129, "error: the system configuration scope is not available\n"},
        {kRepo + "git config --foo", "", 129, "error: unsupported config option: --foo\n"},
        {kRepo + "git config", "", 129, "usage: git config [--local|--global] [--get|--unset|--list] NAME [VALUE]\n"},
        {kRepo + "git config a.b 'x\ny'", "", 128, "fatal: invalid config key or value\n"},
        {kRepo + "git config nodot x", "", 128, "fatal: invalid config key or value\n"},
        {kRepo + "git config --get-regexp '('", "", 128, "fatal: invalid --get-regexp pattern\n"},
        {kRepo + "git config --add a.b x && git config --add a.b y && git config --unset a.b; git config a.b; "
                 "echo rc=$?",
         "rc=1\n"},
        {kRepo + "git config --bool a.b; echo rc=$? && git config a.b '' && git config --bool a.b", "rc=1\ntrue\n"},
        {"cd / && git config a.b", "", 128,
         "fatal: not a git repository (or any parent up to mount point /)\n"
         "Stopping at filesystem boundary (GIT_DISCOVERY_ACROSS_FILESYSTEM not set).\n"},
        {"cd / && git config --global a.b c && git config --global a.b && cat /root/.gitconfig",
         "c\n[a]\n\tb = c\n"},
        {kRepo + "git config --show-origin --get core.bare", "file:/w/.git/config\tfalse\n"},
    });
    // The loop stops at the first refused entry, so the limit must be met within 300 additions.
    // Only the message is checked, not the number at which it appears.
    Ran many = in_repo("for i in $(seq 1 300); do git config k.n$i v || break; done; echo $i");
    EXPECT_EQ(many.err, "fatal: too many config entries\n");
}

TEST(GitRemoteCommand, NamesAndRefusals) {
    // A remote's name keeps its case, but the words around it do not matter, so REMOTE.Up.URL
    // finds the same value. A remote set only in the global file is listed, yet get-url refuses it
    // with status 2.
    expect_cases({
        {kRepo + "git remote add Up u && git remote && git config remote.Up.url && git config REMOTE.Up.URL", "Up\nu\nu\n"},
        {kRepo + "git remote add 'a b' u", "", 128, "fatal: invalid remote name: a b\n"},
        {kRepo + "git remote add a", "", 129, "usage: git remote [-v] [add|remove|get-url|set-url ...]\n"},
        {kRepo + "git remote show origin", "", 129, "usage: git remote [-v] [add|remove|get-url|set-url ...]\n"},
        {kRepo + "git remote set-url nope u", "", 2, "error: No such remote 'nope'\n"},
        {kRepo + "git config --global remote.g.url x && git remote && git remote get-url g", "g\n", 2,
         "error: No such remote 'g'\n"},
    });
}

TEST(GitInspect, CatFileLsTreeAndLsFiles) {
    // With both -p and -t the type is printed. An annotated tag has type tag, but -p prints the
    // commit it names, so the first line starts with "tree". File operands and missing names
    // select nothing in ls-tree. In the last case cut keeps the mode in columns 1 to 7 and resumes
    // at 49, which drops the 40-digit id and the space after it.
    expect_cases({
        {kRepo + "git cat-file -p -t HEAD", "commit\n"},
        {kRepo + "git cat-file -p HEAD | sed 1d | head -2 | cut -d' ' -f1", "parent\nauthor\n"},
        {kRepo + "git cat-file -e nope", "", 128, "fatal: Not a valid object name nope\n"},
        {kRepo + "git cat-file HEAD", "", 129, "usage: git cat-file (-p|-t|-s|-e) OBJECT\n"},
        {kRepo + "git tag -a v -m m && git cat-file -t v && git cat-file -t refs/tags/v && git cat-file -p v | head -1 "
                 "| cut -c1-5",
         "tag\ntag\ntree \n"},
        {kRepo + "echo 1 > a.txt && git add a.txt && git commit -qm t && git ls-tree --name-only HEAD && "
                 "git ls-tree HEAD a.txt x y",
         "a\na.txt\nd\n"},
        {kRepo + "git ls-tree", "", 129, "usage: git ls-tree [-r] [--name-only] REVISION [PATH...]\n"},
        {kRepo + "git ls-files -i", "", 129, "error: --ignored requires --exclude-standard and --others or --cached\n"},
        {kRepo + "rm d/f && echo x >> a && git ls-files -m -d", "a\nd/f\n"},
        {kRepo + "git ls-files --error-unmatch nope", "", 1, "error: pathspec did not match any files\n"},
        {kRepo + "echo hello > h && git add h && git ls-files -s h && git rev-list --count HEAD",
         "100644 ce013625030ba8dba906f756967f9e9ca394464a 0\th\n2\n"},
        {kRepo + "printf '1\\t%s\\ta\\n3\\t%s\\ta\\n' $(git rev-parse :a) $(git rev-parse :d/f) > .git/MERGE_STAGES && "
                 "git ls-files -u | cut -c1-7,49-",
         "100644 1\ta\n100644 3\ta\n"},
    });
}

TEST(GitRefPlumbing, OwnFormsAndRefusals) {
    // HEAD may point to a branch that does not exist yet; the log still counts two entries, so
    // repointing HEAD adds none. A short name given to show-ref finds the branch and the tag
    // alike, while --verify wants the full ref name and fails with 1. The cut from column 42 drops
    // the id and its space.
    expect_cases({
        {kRepo + "git branch feature/x && git switch -q feature/x && git symbolic-ref --short HEAD", "feature/x\n"},
        {kRepo + "git symbolic-ref HEAD refs/tags/v", "", 128, "fatal: only refs/heads/* can be pointed at by HEAD\n"},
        {kRepo + "git checkout -q HEAD~1 && git symbolic-ref HEAD", "", 1, "fatal: ref HEAD is not a symbolic ref\n"},
        {kRepo + "git symbolic-ref HEAD refs/heads/unborn && git symbolic-ref HEAD && git reflog | wc -l",
         "refs/heads/unborn\n2\n"},
        {kRepo + "git symbolic-ref", "", 129, "usage: git symbolic-ref [--short] HEAD [REF]\n"},
        {kRepo + "git tag main && git show-ref main | cut -c42- && git show-ref --verify main; echo rc=$?",
         "refs/heads/main\nrefs/tags/main\nrc=1\n"},
        {kRepo + "git show-ref --heads --tags", "", 1, ""},
        {kRepo + "git for-each-ref --format='%(subject)'", "", 129,
         "error: unsupported for-each-ref format: %(subject)\n"},
        {kRepo + "git tag v1 && git for-each-ref 'refs/t*' --format='%(refname:short)'", "v1\n"},
    });
}

TEST(GitHistoryPlumbing, CountsErrorsAndTheReflog) {
    // The braces mark where the refused arguments go. The error quotes all the revisions of the
    // call joined by a space, so the cases below expect "HEAD nosuch" and not just the name that
    // failed.
    const std::string rev_error =
        "fatal: ambiguous argument '{}': unknown revision or path not in the working tree.\n"
        "Use '--' to separate paths from revisions, like this:\n'git <command> [<revision>...] -- [<file>...]'\n";
    auto report = [&](std::string_view arg) {
        std::string text = rev_error;
        // The replacement works on a copy, so the template keeps its marker for the next call.
        text.replace(text.find("{}"), 2, arg);
        return text;
    };
    // Without an operand rev-list starts at HEAD, which fails before the first commit. A count of
    // 0 is valid and yields 0, while "x" is a usage error. The reflog is kept for HEAD alone, so a
    // branch name is refused. With -v -n a path that no rule matches is printed with empty source,
    // line and pattern fields, which leaves "::" in front of the tab.
    expect_cases({
        {"mkdir /w && cd /w && git init -q && git rev-list", "", 128, report("HEAD")},
        {kRepo + "git rev-list HEAD nosuch", "", 128, report("HEAD nosuch")},
        {kRepo + "git rev-list -n x HEAD", "", 129, "error: rev-list count must be a non-negative integer\n"},
        {kRepo + "git rev-list --max-count=1 HEAD | wc -l && git rev-list -n0 --count HEAD", "1\n0\n"},
        {kRepo + "git reflog main", "", 129, "error: only HEAD is logged, not main\n"},
        {kRepo + "git reflog -n", "", 129, "error: -n requires a count\n"},
        {kRepo + "git reflog -1 | cut -c8-", " HEAD@{0}: commit: two\n"},
        {kRepo + "git merge-base HEAD", "", 129, "usage: git merge-base [--is-ancestor] REVISION REVISION\n"},
        {kRepo + "git merge-base HEAD nope", "", 128, report("HEAD nope")},
        {kRepo + "git check-ignore -n x", "", 129, "error: check-ignore: -n requires -v\n"},
        {kRepo + "echo '*.o' > .gitignore && git check-ignore -v -n a.o b", ".gitignore:1:*.o\ta.o\n::\tb\n"},
        {kRepo + "git hash-object", "", 129, "usage: git hash-object [-w] [--stdin] [FILE...]\n"},
        {kRepo + "git hash-object -t tree a", "", 129, "error: unsupported object type: tree\n"},
    });
}

}  // namespace
}  // namespace tw::command_test
