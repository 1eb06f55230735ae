#### git checkout -b and switch -c on a repository without commits rename its unborn branch
git init -q r && cd r && git config user.email a@b && git config user.name n && git checkout -q -b trunk; echo "st=$?"; cat .git/HEAD
echo a > f; git add f; git commit -qm first; git branch; git log --format=%s; git switch -q -c next; git branch
git init -q ../r2 && cd ../r2 && git switch -c dev 2>&1; git status | head -1

#### git branch -M on a new repository
git init -q r && cd r && git config user.email a@b && git config user.name n && git branch -M trunk; echo "st=$?"; cat .git/HEAD; echo a > f; git add f; git commit -qm c; git branch -M main2; git branch
git init -q -b dev ../r2 && cat ../r2/.git/HEAD; git init -q --initial-branch=x ../r3 && cat ../r3/.git/HEAD; git branch -m main2 other; git branch

#### printf and echo -e write \u and \U escapes as UTF-8
printf '\u263a \U0001F600 \u00e9x \uzz \u41\n'; echo -e 'ok \u2713 \U1F600'; printf '%b\n' '\u00fc'; printf '%s\n' '\u00fc'; echo '\u00e9'
