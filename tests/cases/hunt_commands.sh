#### grep -r names found files by the operand as written, and not a lone file operand
mkdir -p d/e; echo hit > d/a; echo hit > d/e/b; echo hit > f; echo miss > d/c
grep -r hit d | sort; grep -r hit d/ | sort; grep -rn hit ./d | sort; grep -r hit f; grep -rl hit d//e; grep -r hit d/e/../e
grep -rc hit d | sort; grep -rL hit d; grep -r hit f d/e; grep -rh hit d | sort; grep -rH hit f
grep -r --exclude-dir=e hit d; grep -r --exclude-dir=d hit d; echo "st=$?"; grep -r --include='b' hit .

#### printf reads and rounds floating-point arguments in long double
printf '%.1f %.2f %.0f %.0f %.0f %.1f\n' 99.55 1.005 0.5 1.5 2.5 0.05; printf '%f %.3f\n' 0.1 2.0005; printf '%.17g %.20f\n' 0.1 0.1
printf '%e %.3e %g %g %G\n' 1234.5678 0.00012345 100000 1e-5 1e300; printf '%.2f%%\n' 66.665; printf '%8.3f|%-8.2f|%+.1f\n' 3.14159 2.5 7.25
printf '%f %f %e\n' 1e308 -inf nan; printf '%g %.0f\n' 1.5e-4000 1e30

#### git checkout -b and switch -c on a repository without commits rename its unborn branch
git init -q r && cd r && git config user.email a@b && git config user.name n && git checkout -q -b trunk; echo "st=$?"; cat .git/HEAD
echo a > f; git add f; git commit -qm first; git branch; git log --format=%s; git switch -q -c next; git branch
git init -q ../r2 && cd ../r2 && git switch -c dev 2>&1; git status | head -1

#### git branch -M on a new repository
git init -q r && cd r && git config user.email a@b && git config user.name n && git branch -M trunk; echo "st=$?"; cat .git/HEAD; echo a > f; git add f; git commit -qm c; git branch -M main2; git branch
git init -q -b dev ../r2 && cat ../r2/.git/HEAD; git init -q --initial-branch=x ../r3 && cat ../r3/.git/HEAD; git branch -m main2 other; git branch

#### ls lists files first, then each directory after an empty line, in name order
mkdir -p d/sub e; touch d/b d/a d/sub/x e/y f g; ls d/sub d; ls e d/sub f; ls g f; ls -d e d f; ls -1 d e | cat
cd d; ls -R; ls -R .; ls nope a 2>/dev/null; echo "st=$?"; ls -a sub

#### printf and echo -e write \u and \U escapes as UTF-8
printf '\u263a \U0001F600 \u00e9x \uzz \u41\n'; echo -e 'ok \u2713 \U1F600'; printf '%b\n' '\u00fc'; printf '%s\n' '\u00fc'; echo '\u00e9'
