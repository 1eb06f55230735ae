// uv and uvx: project files, the environment layout, package recording and launching.
#include <gtest/gtest.h>

#include <algorithm>

#include "case_fixture.h"

namespace tw::command_test {
namespace {

// The exact text init writes, and what add starts from when there is no project file. Its last
// line is the empty list that add inserts into, and init appends requires-python after it.
constexpr std::string_view kTemplate = "[project]\nname = \"app\"\nversion = \"0.1.0\"\ndependencies = []\n";

bool has_label(const Machine& m, std::string_view label) {
    return std::ranges::find(m.unsupported_labels.labels(), label) != m.unsupported_labels.labels().end();
}

// Joins the recorded names in the container's own order, with a space after each, so expected
// strings end in a space. They list numpy before pytest even where pytest was requested first.
std::string installed(const Machine& m) {
    std::string names;
    for (const auto& entry : m.installed_packages) names += entry.first + " ";
    return names;
}

TEST(Uv, InitWritesTheTemplateOnceWithAnOptionalPythonRequest) {
    Machine m = fresh_machine();
    EXPECT_EQ(run_in(m, "uv init").status, 0);
    EXPECT_EQ(file_contents(m, "/tmp/pyproject.toml"), kTemplate);
    // An existing project file makes init succeed without touching anything: the contents stay,
    // and the Python request is dropped instead of being written to .python-version.
    EXPECT_EQ(run_in(m, "echo changed > pyproject.toml; uv init --python 3.12").status, 0);
    EXPECT_EQ(file_contents(m, "/tmp/pyproject.toml"), "changed\n");
    EXPECT_EQ(file_contents(m, "/tmp/.python-version"), "<missing>");
    EXPECT_FALSE(m.vfs.is_dir_at("/", "/tmp/.venv"));

    struct Init {
        std::string args;
        std::string version;
    };
    // The selector may carry a python prefix, which is stripped before it is stored, and the last
    // one given wins: --python=3.11 followed by -p 3.13 records 3.13.
    for (const Init& c : {Init{"--python 3.12", "3.12"}, Init{"-p python3.14", "3.14"},
                          Init{"--no-progress --python=3.11 -p 3.13", "3.13"}}) {
        SCOPED_TRACE(c.args);
        Machine fresh = fresh_machine();
        Ran ran = run_in(fresh, "uv init " + c.args);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(file_contents(fresh, "/tmp/pyproject.toml"),
                  std::string(kTemplate) + "requires-python = \">=" + c.version + "\"\n");
        EXPECT_EQ(file_contents(fresh, "/tmp/.python-version"), c.version + "\n");
    }
}

TEST(Uv, InitRefusals) {
    // Refused arguments must leave no project file behind, since a later init would take that file
    // for a finished project and write nothing. Versions 3.9 and 3.10 fall below the accepted
    // range, where 3.11 is the lowest used above.
    for (std::string args : {"--python 3.10", "--python", "-p python3.9", "--bare", "app"}) {
        SCOPED_TRACE(args);
        Machine m = fresh_machine();
        Ran ran = run_in(m, "uv init " + args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.err, "uv: unsupported init option or Python selector\n");
        EXPECT_TRUE(has_label(m, "uv:init-options"));
        EXPECT_EQ(file_contents(m, "/tmp/pyproject.toml"), "<missing>");
    }
    Machine m = fresh_machine();
    // A directory in the way makes recording the request fail. The project file must then be
    // absent too, so that init can be run again with the same request.
    Ran ran = run_in(m, "mkdir .python-version; uv init -p 3.12");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "uv: cannot record Python request: Is a directory: /tmp/.python-version\n");
    EXPECT_EQ(file_contents(m, "/tmp/pyproject.toml"), "<missing>");
    // A directory named pyproject.toml does not count as an existing project: init reports the
    // failure with status 1 instead of succeeding quietly.
    ran = run_in(m, "rmdir .python-version; mkdir pyproject.toml; uv init");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "uv: cannot create pyproject.toml: Is a directory: /tmp/pyproject.toml\n");
}

// New entries go directly after the opening bracket, each as a line feed, four spaces, the quoted
// requirement and a comma. The latest one therefore stands first, and the closing bracket stays on
// the line of the oldest.
TEST(Uv, AddInsertsEntriesAndRecordsPackages) {
    Machine m = fresh_machine();
    EXPECT_EQ(run_in(m, "uv add numpy").status, 0);
    EXPECT_EQ(file_contents(m, "/tmp/pyproject.toml"),
              "[project]\nname = \"app\"\nversion = \"0.1.0\"\ndependencies = [\n    \"numpy\",]\n");
    // Names are compared without regard to case or version, so NumPy==2 neither adds a second
    // entry nor changes the constraint of the first.
    EXPECT_EQ(run_in(m, "uv add pytest && uv add numpy && uv add NumPy==2 numpy").status, 0);
    EXPECT_EQ(file_contents(m, "/tmp/pyproject.toml"),
              "[project]\nname = \"app\"\nversion = \"0.1.0\"\ndependencies = [\n    \"pytest\",\n    \"numpy\",]\n");
    EXPECT_EQ(installed(m), "numpy pytest ");
    EXPECT_EQ(file_contents(m, "/tmp/.venv/bin/python"), "#!tarnwick-python\n");
    EXPECT_EQ(file_contents(m, "/tmp/uv.lock"), "# tarnwick uv.lock\n");

    Machine c = fresh_machine();
    // The file keeps the constraints as typed, while the package record holds bare names.
    // Inserting at the front reverses the order of the arguments.
    EXPECT_EQ(run_in(c, "uv init && uv add numpy==1.26 'pytest>=8' --no-progress").status, 0);
    EXPECT_EQ(file_contents(c, "/tmp/pyproject.toml"),
              "[project]\nname = \"app\"\nversion = \"0.1.0\"\ndependencies = [\n    \"pytest>=8\",\n"
              "    \"numpy==1.26\",]\n");
    EXPECT_EQ(installed(c), "numpy pytest ");
}

TEST(Uv, AddSkipsOnlyAPackageTheListAlreadyNames) {
    // A longer name holding the new one, or the name elsewhere in the file, is no reason to skip.
    Machine m = fresh_machine();
    // The list holds a name that begins with pytest, and the project name begins with numpy.
    // Searching the text for either word would wrongly skip both additions.
    put_file(m, "/tmp/pyproject.toml",
             "[project]\nname = \"numpy-demo\"\ndependencies = [\"pytest-json-ctrf>=1\"]\n");
    EXPECT_EQ(run_in(m, "uv add pytest numpy").status, 0);
    EXPECT_EQ(file_contents(m, "/tmp/pyproject.toml"),
              "[project]\nname = \"numpy-demo\"\ndependencies = [\n    \"numpy\",\n    \"pytest\",\"pytest-json-ctrf>=1\"]\n");
    // Case is ignored and underscores equal hyphens, so Pytest_JSON_CTRF matches pytest-json-ctrf
    // and the file stays byte for byte the same.
    EXPECT_EQ(run_in(m, "uv add Pytest_JSON_CTRF pytest").status, 0);
    EXPECT_EQ(file_contents(m, "/tmp/pyproject.toml"),
              "[project]\nname = \"numpy-demo\"\ndependencies = [\n    \"numpy\",\n    \"pytest\",\"pytest-json-ctrf>=1\"]\n");
}

// When the project file cannot be written, add stops with status 1 and leaves no environment
// directory behind.
TEST(Uv, AddReportsAFailedWrite) {
    Machine m = fresh_machine();
    Ran ran = run_in(m, "mkdir pyproject.toml; uv add numpy");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "uv: cannot write pyproject.toml: Is a directory: /tmp/pyproject.toml\n");
    EXPECT_TRUE(m.vfs.is_dir_at("/", "/tmp/pyproject.toml"));
    EXPECT_FALSE(m.vfs.is_dir_at("/", "/tmp/.venv"));
}

TEST(Uv, SyncVenvAndPipInstall) {
    Machine m = fresh_machine();
    Ran ran = run_in(m, "uv init && uv add numpy && uv sync && uv lock");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(installed(m), "numpy ");
    EXPECT_TRUE(m.vfs.is_dir_at("/", "/tmp/.venv/bin"));
    EXPECT_EQ(file_contents(m, "/tmp/.venv/bin/pip"), "#!/bin/sh\npip \"$@\"\n");
    EXPECT_EQ(file_contents(m, "/tmp/.venv/bin/activate"),
              "VIRTUAL_ENV='/tmp/.venv'; export VIRTUAL_ENV; PATH=\"$VIRTUAL_ENV/bin:$PATH\"; export PATH\n");
    // The interpreter file must be executable, while activate is read by the shell with the dot
    // command and needs no execute bit.
    EXPECT_EQ(m.vfs.metadata("/", "/tmp/.venv/bin/python", true)->mode & 0777, 0755u);
    EXPECT_EQ(m.vfs.metadata("/", "/tmp/.venv/bin/activate", true)->mode & 0777, 0644u);

    // Entries over several lines, with constraints; requirements.txt beside it.
    Machine s = fresh_machine();
    // Both quote styles are accepted. The flask entry under another table is a trap: flask is not
    // bundled, so reading that list as dependencies would make sync fail.
    put_file(s, "/tmp/pyproject.toml",
             "[project]\nname = \"x\"\ndependencies = [\n  \"pytest>=8\",\n  'numpy'\n]\n[tool.x]\nother = [\"flask\"]\n");
    put_file(s, "/tmp/requirements.txt", "pytest-json-ctrf\n");
    EXPECT_EQ(run_in(s, "uv sync").status, 0);
    // Packages from both files are recorded, with hyphens turned into underscores in the stored
    // name.
    EXPECT_EQ(installed(s), "numpy pytest pytest_json_ctrf ");

    Machine v = fresh_machine();
    // Activation has to yield the absolute path of the named environment although env1 was given
    // as a relative one. The default .venv exists beside it afterwards.
    EXPECT_EQ(run_in(v, "uv venv env1 && uv pip install --system numpy && . env1/bin/activate && echo $VIRTUAL_ENV")
                  .out,
              "/tmp/env1\n");
    EXPECT_TRUE(v.vfs.is_file_at("/", "/tmp/env1/bin/python"));
    EXPECT_TRUE(v.vfs.is_file_at("/", "/tmp/.venv/bin/python"));
    EXPECT_EQ(file_contents(v, "/tmp/uv.lock"), "# tarnwick uv.lock\n");
    EXPECT_EQ(installed(v), "numpy ");
    // A second layout keeps what is there.
    EXPECT_EQ(run_in(v, "echo mine > env1/bin/pip; uv venv env1; cat env1/bin/pip").out, "mine\n");
}

TEST(Uv, Refusals) {
    // Status depends on the subcommand as well as the fault. An unbundled package gives 1 from add
    // and sync but 2 from the launcher, and an unknown option gives 1 from add and pip install but
    // 2 from sync and lock.
    expect_cases({
        {"uv sync", "", 1, "uv: no pyproject.toml or requirements.txt found\n"},
        {"uv sync --frozen", "", 2, "uv: unsupported sync or lock option\n"},
        {"uv lock --check", "", 2, "uv: unsupported sync or lock option\n"},
        {"echo 'dependencies = [\"flask\"]' > pyproject.toml; uv sync", "", 1, "uv: package 'flask' is not bundled\n"},
        {"echo '-e .' > requirements.txt; uv lock", "", 1, "uv: unsupported requirement option '-e .'\n"},
        {"uv add requests", "", 1, "uv: package 'requests' is not bundled\n"},
        {"uv add", "", 1, "uv: no packages specified\n"},
        {"uv add --dev numpy", "", 1, "uv: unsupported option '--dev'\n"},
        {"uv pip install --no-progress numpy", "", 1, "uv: unsupported option '--no-progress'\n"},
        {"uv pip list", "", 2, "uv: unsupported invocation 'pip list'\n"},
        {"uv remove numpy", "", 2, "uv: unsupported command 'remove'\n"},
        {"uv venv -q", "", 2, "uv: unsupported venv argument\n"},
        {"uv venv a b", "", 2, "uv: unsupported venv argument\n"},
        {"uv", "", 2, "uv: unsupported invocation ''\n"},
        {"uv run python3.12 x.py", "", 2, "uv: unsupported invocation 'run python3.12 x.py'\n"},
        {"uv run", "", 2, "uv: unsupported invocation 'run'\n"},
        {"uv run --python 3.9 python", "", 2, "uv: Python selector '3.9' is not modeled\n"},
        {"uv run --with", "", 2, "uv: option '--with' requires a value\n"},
        {"uvx -w requests python", "", 2, "uv: package 'requests' is not bundled\n"},
        {"uv tool run --locked pytest", "", 2, "uv: unsupported launcher option '--locked'\n"},
        {"uvx --help; uv -h",
         "usage: uv {add,pip install,sync,lock,venv,run,tool run} ...\n"
         "usage: uv {add,pip install,sync,lock,venv,run,tool run} ...\n"},
    });
    Machine m = fresh_machine();
    // The semicolons let every command run although the one before it failed, so one machine
    // gathers all the labels. A label is the uv: prefix followed by the subcommand, a fixed word
    // or the error text; for a bare uv nothing follows the prefix.
    run_in(m, "uv; uv sync; uv venv -q; uv remove x");
    for (std::string_view label :
         {"uv:", "uv:no pyproject.toml or requirements.txt found", "uv:venv-arguments", "uv:remove"})
        EXPECT_TRUE(has_label(m, label)) << label;
}

TEST(Uv, LauncherRecordsExtrasAndHandsOverTheCommand) {
    // uvx add behaves like uv add: the subcommand rules come before the invoked name.
    Machine m = fresh_machine();
    EXPECT_EQ(run_in(m, "uvx add numpy").status, 0);
    EXPECT_TRUE(m.vfs.is_file_at("/", "/tmp/pyproject.toml"));

    // python runs the interpreter and pytest the test runner (here with no test files to find).
    // The extras are recorded first all the same.
    Machine l = fresh_machine();
    // Extras are accepted with a separate value and with an equals sign, under the long and the
    // short option. Both packages must be recorded even though the launched program imports
    // neither.
    Ran ran = run_in(l, "uvx --with numpy --python=python3.13 -w=pytest python -c 'print(1)'");
    EXPECT_EQ(installed(l), "numpy pytest ");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "1\n");
    // The launched command's status becomes that of uv, as exit code 3 shows. Launcher options are
    // still taken after a double dash, a path such as ./bin/pytest is matched by its last part,
    // and plain pytest gives the same result as a launched one.
    expect_cases({
        {"uv run -- --no-progress pytest -q", "", 5, "pytest: no tests collected\n"},
        {"uv tool run ./bin/pytest", "", 5, "pytest: no tests collected\n"},
        {"uv run python3 -c 'print(1)'", "1\n", 0, ""},
        {"uv run python -c 'import sys; sys.exit(3)'", "", 3, ""},
        {"pytest -q", "", 5, "pytest: no tests collected\n"},
        {"pytest -x", "", 2, "pytest: unsupported pytest option -x\n"},
    });
}

}  // namespace
}  // namespace tw::command_test
