// git inside the machine: HEAD moves, ref names, configuration services, the state files of a
// pending operation as commit and status see them, restoring paths, the path selections of the
// status family, and a work tree of 10,000 files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "case_fixture.h"
#include "commands/git/op_state.h"
#include "commands/git/worktree_paths.h"
#include "kernel/syscalls.h"

namespace tw::command_test {
namespace {

// Makes /w the root of a work tree, the same path the tests pass to the services directly. The
// trailing "&& " expects another command; a test that needs nothing more appends true.
constexpr const char* kSetup = "mkdir -p /w && cd /w && git init -q && ";
// Forty equal hex digits make a well-formed id whose short form is easy to foresee: kC shows up in
// status as ccccccc. The three differ so that a mix-up of two ids shows in a comparison.
const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');

// ---- pure services ----

TEST(GitRefs, NameCheck) {
    // The dash in a-b_c is fine because a dash is refused only at the front, as -x below shows.
    // Slashes may separate parts, but may not start or end the name.
    for (std::string_view good : {"main", "feature/x", "v1.0", "a-b_c"}) EXPECT_TRUE(git_ref_name_is_valid(good)) << good;
    for (std::string_view bad : {"", "-x", "x/", "/x", "a..b", "a b", "a\u00a0b", "a:b", "a\\b", "a~1", "a^", "a?",
                                 "a*", "a[b"})
        EXPECT_FALSE(git_ref_name_is_valid(bad)) << bad;
}

TEST(GitConfigServices, RemotesOutputLinesAndIdentityFields) {
    // The parser keeps all values of a repeated key, and the services choose among them. origin
    // has two urls, and the remote list takes the later one, b. The email key is present with an
    // empty value, which matters for the identity checks further down.
    GitConfig c = git_config_parse_text(
        "[remote \"origin\"]\nurl = a\nurl = b\n[remote \"up\"]\nurl = u\nfetch = f\n[user]\nname = N\nemail =\n");
    EXPECT_EQ(git_remote_urls(c), (std::vector<std::pair<std::string, std::string>>{{"origin", "b"}, {"up", "u"}}));
    // The output function appends to out, so the five calls build one text in call order. With the
    // flag set a value is written as true or false; without it Yes passes through as typed.
    Bytes out;
    for (std::string_view v : {"Yes", "", "2", "on"}) git_config_output_line("k=", v, true, out);
    git_config_output_line("", "Yes", false, out);
    EXPECT_EQ(out, "k=true\nk=true\nk=false\nk=true\nYes\n");
    // An environment variable that is set but empty does not count, so the name falls through to N
    // from the configuration, while e@x wins over the configured email.
    std::map<std::string, std::string> env{{"GIT_AUTHOR_NAME", ""}, {"GIT_AUTHOR_EMAIL", "e@x"}};
    EXPECT_EQ(git_identity_field(env, c, "GIT_AUTHOR_NAME", "user.name", "d"), "N");
    EXPECT_EQ(git_identity_field(env, c, "GIT_AUTHOR_EMAIL", "user.email", "d"), "e@x");
    // An empty value in the configuration does count as set, unlike an empty variable: the result
    // is the empty text and not the default d. The default is used only when both sources lack the
    // field, as in the next check.
    EXPECT_EQ(git_identity_field({}, c, "GIT_AUTHOR_EMAIL", "user.email", "d"), "");
    EXPECT_EQ(git_identity_field({}, {}, "GIT_AUTHOR_NAME", "user.name", "d"), "d");
    std::vector<std::string> args{"-q", "--x", "first", "second"};
    EXPECT_EQ(git_first_operand(args), "first");
}

TEST(GitStoreServices, SubtreesPrefixesAndCounts) {
    // The path ab starts with the same letter as the prefix a/ but lies outside that directory.
    // The entries found lose the prefix, so a/c/d becomes c/d, and keep their mode, here the
    // executable bit.
    GitTree tree{{"a/b", {kA}}, {"a/c/d", {kB, true}}, {"ab", {kC}}, {"z", {kC}}};
    auto below = git_subtree_entries(tree, "a/");
    ASSERT_EQ(below.size(), 2u);
    EXPECT_EQ(below[0].first, "b");
    EXPECT_EQ(below[1].first, "c/d");
    EXPECT_TRUE(below[1].second.executable);
    // Names in the store carry the object's type as a suffix. abc1.tree matches the prefix too,
    // but only the commit counts, and its id comes back without the suffix; x has no suffix at all
    // and is passed over.
    EXPECT_EQ(git_commit_ids_with_prefix({"abc1.commit", "abc1.tree", "abd2.commit", "x"}, "abc"),
              std::vector<std::string>{"abc1"});
    EXPECT_EQ(git_parse_dash_count("-12"), 12u);
    // The long number is larger than 64 bits can hold (about 1.8e19) and has to be refused, not
    // wrapped round to some small count.
    for (std::string_view bad : {"-1x", "-", "-99999999999999999999", "12", "--3"})
        EXPECT_FALSE(git_parse_dash_count(bad)) << bad;
}

TEST(GitOpState, MergeStagesTextAndCodes) {
    // A line is stage, id and path, split at the first two tabs only, so the path "a\tb" keeps its
    // own tab. The second line for stage 1 of p replaces b1 with b2. Stage 4 does not exist, so q
    // gets an entry without ids, and the line "bad" is skipped.
    MergeStages s = git_parse_merge_stages("1\tb1\tp\n1\tb2\tp\n2\to\tp\n3\tt\tp\n4\tx\tq\n2\to\ta\tb\nbad\n");
    EXPECT_EQ(s.at("p"), (MergeStageIds{"b2", "o", "t"}));
    // The code depends on which stages are present: 1 is the common base, 2 ours and 3 theirs.
    // Stage 2 alone gives UD, 3 alone DU, 2 with 3 but no base AA, and all three UU.
    EXPECT_EQ(git_unmerged_status_code(s.at("q")), "DD");
    EXPECT_EQ(git_unmerged_status_code(s.at("a\tb")), "UD");
    EXPECT_EQ(git_unmerged_status_code({std::nullopt, std::nullopt, "t"}), "DU");
    EXPECT_EQ(git_unmerged_status_code({std::nullopt, "o", "t"}), "AA");
    EXPECT_EQ(git_unmerged_status_code(s.at("p")), "UU");
    // Lines come out ordered by path and then by stage. q holds no id and yields no line, so it
    // would not survive a round trip through the file.
    EXPECT_EQ(git_format_merge_stages(s), "2\to\ta\tb\n1\tb2\tp\n2\to\tp\n3\tt\tp\n");
    EXPECT_EQ(git_parse_merge_stages(git_format_merge_stages(s)).at("a\tb"), s.at("a\tb"));
}

TEST(GitSelections, FoldCleanOperandsAndDisplay) {
    // src holds a tracked file, so the untracked src/b.c has to be named itself. Nothing under new
    // is tracked, so its two files fold into the topmost directory, new/, and not into new/deep/.
    GitTree tracked{{"src/a.c", {kA}}};
    EXPECT_EQ(git_fold_untracked({"new/deep/y.c", "new/x.c", "notes.txt", "src/b.c"}, tracked),
              (std::vector<std::string>{"new/", "notes.txt", "src/b.c"}));

    std::vector<IgnoreRule> rules;
    git_parse_ignore_rules(rules, "", ".gitignore", "*.o\n");
    // builder is here because it begins with build without lying inside it. An operand matches
    // whole path parts: build selects the two files below it, and bui selects nothing. The flag
    // decides whether ignored files such as build/y.o are candidates; the tracked src/a.c is left
    // out either way.
    GitTree scan{{"build/x", {kA}}, {"build/y.o", {kA}}, {"builder", {kA}}, {"src/a.c", {kA}}, {"t.o", {kA}}};
    EXPECT_EQ(git_clean_candidates(scan, tracked, rules, false, {}), (std::vector<std::string>{"build/x", "builder"}));
    EXPECT_EQ(git_clean_candidates(scan, tracked, rules, true, {"build"}),
              (std::vector<std::string>{"build/x", "build/y.o"}));
    EXPECT_TRUE(git_clean_candidates(scan, tracked, rules, true, {"bui"}).empty());

    // The operand is resolved against the current directory first: ../a typed in /w/s is a, seen
    // from the root. The same check treats the store as outside although it lies below /w, and
    // refuses the root itself because no path remains to name a file.
    EXPECT_EQ(git_checked_worktree_operand("/w/s", "/w", "../a")->path, "a");
    EXPECT_EQ(git_checked_worktree_operand("/w", "/w", "../x").error(), "pathspec '../x' is outside the working tree");
    EXPECT_EQ(git_checked_worktree_operand("/w", "/w", ".git/config").error(),
              "pathspec '.git/config' is outside the working tree");
    EXPECT_EQ(git_checked_worktree_operand("/w", "/w", ".").error(), "pathspec '.' does not name a file");

    // A real index cannot hold both d and d/a; having both here shows that the rm selection takes
    // the exact path and everything below it. git_paths_under gets its prefix with the slash and
    // so leaves out d itself. Neither takes dx.
    GitTree index{{"d", {kA}}, {"d/a", {kA}}, {"d/b/c", {kA}}, {"dx", {kA}}};
    EXPECT_EQ(git_rm_selection(index, "d"), (std::vector<std::string>{"d", "d/a", "d/b/c"}));
    EXPECT_EQ(git_paths_under(index, "d/"), (std::vector<std::string>{"d/a", "d/b/c"}));

    // The first argument is the current directory relative to the root, ending in a slash. Each of
    // its parts that the path does not share costs one ../, so from a/b/ the file x.txt at the top
    // needs two.
    EXPECT_EQ(git_display_path("src/", "src/a.c"), "a.c");
    EXPECT_EQ(git_display_path("src/", "README"), "../README");
    EXPECT_EQ(git_display_path("a/b/", "x.txt"), "../../x.txt");
    EXPECT_EQ(git_display_rename("s/", std::string("s/a"), "b"), "a -> ../b");
    Bytes line;
    // Both calls append to the same buffer. The label is padded to twelve columns, so "modified:"
    // gets three spaces and "deleted:" four, and the paths line up.
    git_write_change_line(GitChangeKind::Modified, "a.c", line);
    git_write_change_line(GitChangeKind::Deleted, "b", line);
    EXPECT_EQ(line, "\tmodified:   a.c\n\tdeleted:    b\n");
    EXPECT_EQ(git_continue_hint(false, "rebase"), "  (all conflicts fixed: run \"git rebase --continue\")\n");
}

// ---- in a machine ----

class GitMachine : public ::testing::Test {
protected:
    // Must stay declared before sys: members are initialised in the order of their declaration,
    // and sys is built from m.
    Machine m = fresh_machine();
    SyscallContext sys{m};

    // Scripts and direct service calls act on the same machine, so what one writes the other sees.
    // Each script here enters /w itself and counts on no directory from an earlier call.
    Ran sh(const std::string& source) { return run_in(m, source); }
    // On an unborn branch this gives a text that cannot be an id, so a comparison fails with a
    // readable message instead of reading an empty result.
    std::string head_id() { return git_resolve_head(sys, "/w").value_or("<none>"); }
};

TEST_F(GitMachine, SwitchAndDetachMoveHeadWithReflog) {
    ASSERT_EQ(sh(std::string(kSetup) + "echo a > a && git add a && git commit -qm one").status, 0);
    std::string one = head_id();
    // The functions that write return an error if there is one, so EXPECT_FALSE means that the
    // call succeeded. topic has no commit yet, and the move leaves HEAD unborn.
    EXPECT_FALSE(git_switch_head_to_branch(sys, "/w", "topic", "checkout: moving from main to topic"));
    EXPECT_EQ(git_current_branch(sys, "/w"), "topic");
    EXPECT_EQ(git_reflog_read(sys, "/w").size(), 1u);  // unborn: no entry
    // Gives topic its commit directly, without a reflog entry of its own. It has to come before
    // the detach, whose entry is expected to carry this id as its old value.
    EXPECT_FALSE(git_write_ref(sys, "/w", "refs/heads/topic", one));
    EXPECT_FALSE(git_detach_head(sys, "/w", one, "checkout: moving to x"));
    EXPECT_FALSE(git_current_branch(sys, "/w"));
    EXPECT_EQ(file_contents(m, "/w/.git/HEAD"), one + "\n");
    EXPECT_FALSE(git_switch_head_to_branch(sys, "/w", "topic", "checkout: moving from x to topic"));
    auto log = git_reflog_read(sys, "/w");
    // The three entries are the commit, the detach and the switch back. The list is newest first,
    // so log[1] is the detach.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].message, "checkout: moving from x to topic");
    EXPECT_EQ(log[1].old_id, one);
    EXPECT_EQ(git_list_branches(sys, "/w"), (std::vector<std::string>{"main", "topic"}));
    EXPECT_FALSE(git_remove_git_file(sys, "/w", "refs/heads/topic"));
    // The second removal of the same file has nothing to remove and returns an error.
    EXPECT_TRUE(git_remove_git_file(sys, "/w", "refs/heads/topic"));
    EXPECT_TRUE(git_arg_is_worktree_path(sys, "/w", "/w/a"));
    EXPECT_FALSE(git_arg_is_worktree_path(sys, "/w", "/w/nope"));
}

TEST_F(GitMachine, ConfigurationSourcesReplaceWholeKeys) {
    ASSERT_EQ(sh(std::string(kSetup) + "true").status, 0);
    put_file(m, git_global_config_path(sys), "[user]\n\tname = G1\n\tname = G2\n\temail = g@x\n[core]\n\tpager = p\n");
    put_file(m, "/w/.git/config", "[user]\n\tname = R\n");
    GitConfig c = git_load_config(sys, "/w", {});
    // The repository's single name replaces both global ones instead of being added after them,
    // and the command's own setting replaces it in turn. Keys the repository does not set, such as
    // core.pager and user.email, still come from the global file.
    EXPECT_EQ(c.at("user.name"), std::vector<std::string>{"R"});
    EXPECT_EQ(git_config_last(c, "core.pager"), "p");
    EXPECT_EQ(git_load_config(sys, "/w", {{"user.name", "C"}}).at("user.name"), std::vector<std::string>{"C"});
    GitIdentity id = git_author_identity(sys, "/w", {});
    EXPECT_EQ(id.name, "R");
    EXPECT_EQ(id.email, "g@x");
    // Saving writes exactly the map it is given: the user section that stood in the file is gone
    // afterwards. A caller that changes one key must therefore pass the repository's other keys
    // along.
    EXPECT_FALSE(git_save_config(sys, "/w", {{"remote.o.url", {"u"}}}));
    EXPECT_EQ(file_contents(m, "/w/.git/config"), "[remote \"o\"]\n\turl = u\n");
}

TEST_F(GitMachine, ArgumentsThatNamePaths) {
    ASSERT_EQ(sh(std::string(kSetup) + "mkdir -p d/e && echo a > d/e/f && git add d && rm -r d").status, 0);
    EXPECT_TRUE(git_arg_is_worktree_path(sys, "/w", "/w/d/e/f"));  // deleted but still in the index
    EXPECT_TRUE(git_arg_is_worktree_path(sys, "/w", "/w/d"));      // a directory prefix of the index
    EXPECT_FALSE(git_arg_is_worktree_path(sys, "/w", "/w/d/e/g"));
    EXPECT_FALSE(git_arg_is_worktree_path(sys, "/w", "/w/d/e/f/g"));
    // A path outside the work tree counts as a path, although the index has no entry for it.
    EXPECT_TRUE(git_arg_is_worktree_path(sys, "/w", "/elsewhere"));
}

TEST_F(GitMachine, RestoringPaths) {
    // Leaves three versions of s/a: a in HEAD, a2 in the index and a3 in the work tree, so the
    // text found after a restore tells which source was used. n exists in the index but not in
    // HEAD, and b is missing from the work tree only.
    ASSERT_EQ(sh(std::string(kSetup) +
                 "mkdir s && echo a > s/a && echo b > b && git add . && git commit -qm one && echo a2 > s/a && "
                 "echo n > n && git add s/a n && echo a3 > s/a && rm b")
                  .status,
              0);
    Bytes err;
    // The index copy of s/a back into the work tree; b is restored from the index too.
    EXPECT_EQ(git_restore_paths(sys, "/w", {std::nullopt, {"s/a", "b"}, false, true}, err), 0);
    EXPECT_EQ(file_contents(m, "/w/s/a"), "a2\n");
    EXPECT_EQ(file_contents(m, "/w/b"), "b\n");
    // A path new in the index leaves it and stays in the work tree.
    EXPECT_EQ(git_restore_paths(sys, "/w", {std::nullopt, {"n"}, true, false}, err), 0);
    EXPECT_FALSE(git_read_index(sys, "/w")->contains("n"));
    EXPECT_EQ(file_contents(m, "/w/n"), "n\n");
    // Both sides from HEAD.
    EXPECT_EQ(git_restore_paths(sys, "/w", {std::string("HEAD"), {"s"}, true, true}, err), 0);
    EXPECT_EQ(file_contents(m, "/w/s/a"), "a\n");
    EXPECT_EQ(sh("cd /w && git status --short").out, "?? n\n");
    EXPECT_EQ(err, "");
    // An unknown source and a path that matches nothing both end with 128. The message is appended
    // to err, which is why it is cleared between the two.
    EXPECT_EQ(git_restore_paths(sys, "/w", {std::string("nope"), {"s"}, true, false}, err), 128);
    EXPECT_EQ(err, "fatal: unknown restore source\n");
    err.clear();
    EXPECT_EQ(git_restore_paths(sys, "/w", {std::nullopt, {"zz"}, false, true}, err), 128);
    EXPECT_EQ(err, "fatal: pathspec 'zz' did not match any files\n");
}

TEST_F(GitMachine, RestoringADeletedTreeRemovesFilesAndEmptiedDirectories) {
    ASSERT_EQ(sh(std::string(kSetup) + "echo a > a && git add a && git commit -qm one && mkdir -p x/y && "
                                       "echo 1 > x/y/z && git add x")
                  .status,
              0);
    // Written by hand after x was staged, so that the restore has a conflict record to drop. HEAD
    // has no x, so restoring both sides from it means removing x/y/z, and then x/y and x because
    // they are left empty. Only the record of the restored path goes; the file itself disappears
    // once its last record is cleared.
    put_file(m, "/w/.git/MERGE_STAGES", "2\t" + kA + "\tx/y/z\n2\t" + kB + "\tother\n");
    Bytes err;
    EXPECT_EQ(git_restore_paths(sys, "/w", {std::string("HEAD"), {"x"}, true, true}, err), 0) << err;
    EXPECT_EQ(file_contents(m, "/w/x/y/z"), "<missing>");
    EXPECT_FALSE(sys.stat("/", "/w/x", false).has_value());
    EXPECT_EQ(file_contents(m, "/w/.git/MERGE_STAGES"), "2\t" + kB + "\tother\n");
    git_clear_merge_stages_for(sys, "/w", {"other"});
    EXPECT_EQ(file_contents(m, "/w/.git/MERGE_STAGES"), "<missing>");
}

TEST_F(GitMachine, PendingOperationOrderAndStateFiles) {
    ASSERT_EQ(sh(std::string(kSetup) + "true").status, 0);
    EXPECT_FALSE(git_pending_operation(sys, "/w"));
    put_file(m, "/w/.git/REVERT_HEAD", kB + "\n");
    // A state file with nothing but blanks counts as absent, so the revert is found. Once
    // MERGE_HEAD holds an id it takes precedence, although REVERT_HEAD is still there.
    put_file(m, "/w/.git/MERGE_HEAD", "  \n");
    EXPECT_EQ(git_pending_operation(sys, "/w")->file, "REVERT_HEAD");
    put_file(m, "/w/.git/MERGE_HEAD", kA + "\n");
    EXPECT_EQ(git_pending_operation(sys, "/w")->id, kA);
    put_file(m, "/w/.git/SEQUENCER", "revert 1\nnocommit 2\nmainline 0\ntodo x\ntodo y\n");
    EXPECT_FALSE(git_read_sequencer(sys, "/w"));
    put_file(m, "/w/.git/SEQUENCER", "revert 1\nnocommit 2\nmainline 2\norig o\ntodo x\ntodo y\n");
    auto seq = git_read_sequencer(sys, "/w");
    ASSERT_TRUE(seq);
    EXPECT_TRUE(seq->revert);
    EXPECT_FALSE(seq->no_commit);
    EXPECT_EQ(seq->mainline, 2u);
    EXPECT_EQ(seq->remaining, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(git_write_rebase_state(sys, "/w", {"topic", kA, "", {kB}}));
    EXPECT_EQ(git_read_rebase_state(sys, "/w")->remaining, std::vector<std::string>{kB});
    git_clear_rebase_state(sys, "/w");
    EXPECT_FALSE(git_read_rebase_state(sys, "/w"));
    // MERGE_HEAD and REVERT_HEAD were put down above and the test never removes them itself, so by
    // now the rebase services must have cleared them too.
    EXPECT_FALSE(git_pending_operation(sys, "/w"));
}

TEST_F(GitMachine, CommitFinishesAPendingMerge) {
    ASSERT_EQ(sh(std::string(kSetup) + "echo a > a && git add a && git commit -qm one && echo b > b && git add b").status,
              0);
    std::string one = head_id();
    // Stages 2 and 3 without a stage 1 mean that both sides added a. Hence AA in the short form,
    // and a zero id with mode 000000 in the place of the base on the u line.
    put_file(m, "/w/.git/MERGE_STAGES", "2\t" + kA + "\ta\n3\t" + kB + "\ta\n");
    put_file(m, "/w/.git/MERGE_HEAD", kC + "\n");
    put_file(m, "/w/.git/MERGE_MSG", "Merge branch 'x'\n\n");
    Ran status = sh("cd /w && git status && git status -s && git status --porcelain=v2");
    EXPECT_EQ(status.out,
              "On branch main\nYou have unmerged paths.\n  (fix conflicts and run \"git commit\")\n"
              "  (use \"git merge --abort\" to abort the merge)\n\n"
              "Changes to be committed:\n  (use \"git restore --staged <file>...\" to unstage)\n\tnew file:   b\n\n"
              "Unmerged paths:\n  (use \"git restore --staged <file>...\" to unstage)\n"
              "  (use \"git add <file>...\" to mark resolution)\n\tboth added:      a\n\n"
              "no changes added to commit (use \"git add\" and/or \"git commit -a\")\n"
              "AA a\nA  b\n1 A. N... 000000 100644 100644 " +
                  std::string(40, '0') + " " + git_blob_id("b\n") + " b\n" +
                  fmt::format("u AA N... 000000 100644 100644 100644 {} {} {} a\n", std::string(40, '0'), kA, kB));
    Ran refused = sh("cd /w && git commit");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "error: Committing is not possible because you have unmerged files.\n"
              "hint: Fix them up in the work tree, and then use 'git add/rm <file>'\n"
              "hint: as appropriate to mark resolution and make a commit.\n"
              "fatal: Exiting because of an unresolved conflict.\n");
    // Adding a resolves the conflict by dropping its stages, without which the commit is refused
    // as above. No -m is given: the message comes from MERGE_MSG with its trailing blank lines
    // removed. The pending id becomes the second parent after the old HEAD, and no MERGE file may
    // remain in the store.
    Ran done = sh("cd /w && git add a && git commit -q && ls .git");
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out.find("MERGE"), std::string::npos) << done.out;
    auto commit = git_read_commit(sys, "/w", head_id());
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->parents, (std::vector<std::string>{one, kC}));
    EXPECT_EQ(commit->message, "Merge branch 'x'");
}

TEST_F(GitMachine, StatusNamesTheOperationInProgress) {
    ASSERT_EQ(sh(std::string(kSetup) + "echo a > a && git add a && git commit -qm one").status, 0);
    put_file(m, "/w/.git/CHERRY_PICK_HEAD", kC + "\n");
    EXPECT_EQ(sh("cd /w && git status").out,
              "On branch main\nYou are currently cherry-picking commit ccccccc.\n"
              "  (all conflicts fixed: run \"git cherry-pick --continue\")\n"
              "  (use \"git cherry-pick --skip\" to skip this patch)\n"
              "  (use \"git cherry-pick --abort\" to cancel the cherry-pick operation)\n\n"
              "nothing to commit, working tree clean\n");
    // CHERRY_PICK_HEAD is still in place, so this also shows that a rebase is named before a
    // cherry-pick. With the stages of a on record the hint changes from all conflicts fixed to fix
    // conflicts.
    put_file(m, "/w/.git/REBASE_STATE", "branch topic\norig " + kA + "\nonto " + kB + "\n");
    put_file(m, "/w/.git/MERGE_STAGES", "1\t" + kA + "\ta\n2\t" + kA + "\ta\n3\t" + kB + "\ta\n");
    EXPECT_EQ(sh("cd /w && git status").out,
              "On branch main\nYou are currently rebasing branch 'topic' on 'bbbbbbb'.\n"
              "  (fix conflicts and run \"git rebase --continue\")\n"
              "  (use \"git rebase --skip\" to skip this patch)\n"
              "  (use \"git rebase --abort\" to check out the original branch)\n\n"
              "Unmerged paths:\n  (use \"git restore --staged <file>...\" to unstage)\n"
              "  (use \"git add <file>...\" to mark resolution)\n\tboth modified:   a\n\n"
              "no changes added to commit (use \"git add\" and/or \"git commit -a\")\n");
}

// 10,000 files: the scan is charged for their paths and bytes, and a same-size rewrite made right
// after the commit is still seen.
TEST_F(GitMachine, TenThousandFileScan) {
    ASSERT_EQ(sh(std::string(kSetup) + "true").status, 0);
    std::uint64_t bytes = 0;
    // i / 100 spreads the files over 100 directories of 100 each. The sum of path and content
    // lengths is the least that a later scan has to cost.
    for (int i = 0; i < 10000; ++i) {
        std::string rel = fmt::format("d{}/f{}.txt", i / 100, i);
        std::string content = fmt::format("file {}\n", i);
        ASSERT_TRUE(m.vfs.create_dir_all("/", fmt::format("/w/d{}", i / 100)).has_value());
        put_file(m, "/w/" + rel, content);
        bytes += rel.size() + content.size();
    }
    Ran added = sh("cd /w && git add . && git commit -qm all && git status --short");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "");
    // Measured on a second status, when the files have been scanned before: knowing them already
    // must not make the scan cheaper than their bytes.
    std::uint64_t before = m.meter.cpu_used();
    EXPECT_EQ(sh("cd /w && git status --short").out, "");
    EXPECT_GE(m.meter.cpu_used() - before, bytes);
    // File 4242 lies in d42 and held "file 4242", so the new text has the same length and the size
    // alone cannot give the change away.
    put_file(m, "/w/d42/f4242.txt", "file 4243\n");
    EXPECT_EQ(sh("cd /w && git status --short").out, " M d42/f4242.txt\n");
}

}  // namespace
}  // namespace tw::command_test

namespace tw::command_test {
namespace {

// One file over the scan's limit of 100,000: refused with the exhausted status before anything is
// read or charged.
// The scan trusts what it learnt about a file only while the file's node, size, time and mode
// stay the same: every change shows, also one of the same size right after a scan.
TEST(GitScanCache, NeverHidesAChange) {
    // f goes from a to c with its size unchanged, g changes only its mode, and h becomes a link.
    // After the staging, junk in the cache file must not hide the next edit of f. The three mv
    // calls then swap f and g: both are two bytes long and a rename does not rewrite them, but
    // each name now leads to another node. Against the index each differs by one line, which gives
    // the two insertions and two deletions.
    expect_cases({
        {std::string(kSetup) +
             "echo a > f && echo b > g && echo xy > h && git add . && git commit -qm one && git status -s && "
             "echo c > f && git status -s && chmod +x g && git status -s && rm h && ln -s xy h && git status -s && "
             "git add -A && git status -s && echo junk > .git/scan-cache && echo d > f && git status -s && "
             "mv f k && mv g f && mv k g && git status -s && git diff --stat | tail -1",
         " M f\n M f\n M g\n M f\n M g\n M h\nM  f\nM  g\nM  h\nMM f\nM  g\nM  h\nMM f\nMM g\nM  h\n"
         " 2 files changed, 2 insertions(+), 2 deletions(-)\n"},
    });
}

// Checks both sides of the limit on one machine: 100,001 files are refused, and after one removal
// the remaining 100,000 are accepted.
TEST(GitScanLimit, OneFileOverTheLimitIsRefusedAfterPayingForTheWalk) {
    Machine m = fresh_machine();
    ASSERT_EQ(run_in(m, "mkdir -p /w/.git").status, 0);
    for (int d = 0; d <= 100; ++d) ASSERT_TRUE(m.vfs.create_dir_all("/", fmt::format("/w/d{}", d)).has_value());
    // Both loops include their upper bound: 101 directories, the last with a single file. The
    // files are empty, so the cost measured below comes from the walk over the paths and not from
    // contents.
    for (int i = 0; i <= 100000; ++i) put_file(m, fmt::format("/w/d{}/{}", i / 1000, i), "");
    SyscallContext sys{m};
    std::uint64_t cpu = m.meter.cpu_used();
    std::uint64_t memory = sys.memory_used();
    Bytes err;
    auto scan = git_scan_worktree(sys, "/w", err);
    ASSERT_FALSE(scan);
    // The refusal is told by the status alone; err stays empty, so a caller must not wait for a
    // message.
    EXPECT_EQ(scan.error(), 137);
    EXPECT_EQ(err, "");
    // The walk that counted the files is host work: every path listed is paid for.
    EXPECT_GT(m.meter.cpu_used(), cpu + 100000);
    EXPECT_EQ(sys.memory_used(), memory);
    ASSERT_TRUE(sys.remove("/", "/w/d0/0").has_value());
    auto fits = git_scan_worktree(sys, "/w", err);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 100000u);
    // Memory is back at its starting value while the result is still held, so whatever the scan
    // charges while it runs is returned before it ends.
    EXPECT_EQ(sys.memory_used(), memory);
}

}  // namespace
}  // namespace tw::command_test
