#### printf -v assigns the formatted text to a variable or an element
printf -v v '%s-%d' a 5; echo "$v"; printf -v arr[1] '%s' x; echo "${arr[1]}"
printf -v q "it's %s" "a'b"; echo "$q"; printf -v e ''; echo "[${e}]" ${e+set}; printf -v n '%d' abc 2>/dev/null; echo "st=$? n=$n"
declare -A m; printf -v 'm[k]' '%s' val; echo "${m[k]}"
printf -v 1x y 2>/dev/null; echo "st=$?"; printf -v 2>/dev/null; echo "st=$?"; printf -v w 2>/dev/null; echo "st=$?"
readonly r=1; printf -v r 2 2>/dev/null; echo "st=$? r=$r"; printf -v t -- '%s' dash; echo $t; printf -v u '%s\n' a b; echo "[$u]"
f() { local lv; printf -v lv '%05.1f' 3.14159; echo $lv; }; f; echo "[$lv]"; printf -v dollar '%s' '$HOME `x` $(y)'; echo "$dollar"
vname=dyn; printf -v "$vname" '%s' 9; echo $dyn

#### a script run by a path sees that path as $0
printf '#!/bin/bash\necho "$0 $#"\n' > s.sh; chmod +x s.sh; ./s.sh a; mkdir -p sub; cp s.sh sub/; sub/s.sh; ./sub/../s.sh
echo 'echo "plain $0"' > p.sh; chmod +x p.sh; ./p.sh; ./s.sh x | cat
printf '#!/usr/bin/env python3\nimport sys; print(sys.argv[0])\n' > py.py; chmod +x py.py; ./py.py

#### shopt -s nocasematch makes [[ == ]], [[ != ]] and [[ =~ ]] ignore case like case does
shopt -s nocasematch; [[ ABC == abc ]] && echo eq; [[ ABC != a* ]] || echo ne; [[ Hello =~ ^h(EL+)o$ ]] && echo "re ${BASH_REMATCH[1]}"
case XY in xy) echo case;; esac; [ ABC = abc ] || echo "test is exact"; shopt -u nocasematch; [[ ABC == abc ]] || echo exact; [[ A =~ a ]] || echo re-exact

#### FUNCNAME lists the functions being run, innermost first
f() { echo "$FUNCNAME ${#FUNCNAME[@]}"; g; echo "back ${FUNCNAME[*]}"; }; g() { echo "${FUNCNAME[0]} ${FUNCNAME[1]} ${#FUNCNAME[@]}"; }; f
echo "outside [${FUNCNAME[*]}] ${#FUNCNAME[@]} ${FUNCNAME-unset}"
log() { echo "[${FUNCNAME[1]}] $*"; }; work() { log starting; ( log in-subshell ); echo "$(log in-cmdsub)"; }; work
r() { (( $1 > 0 )) && r $(( $1 - 1 )) || echo "depth ${#FUNCNAME[@]}"; }; r 5
h() { return 3; }; h; echo "st=$? [${FUNCNAME[*]}]"; e() { exit 2; }; (e); echo "after exit [${FUNCNAME[*]}]"

#### a case statement inside $( ) keeps its pattern parentheses
x=$(case a in a) echo A;; esac); echo $x; echo "$(case b in a|c) echo no;; b) echo B;; esac)"
y=$(for f in x.txt y.md; do case $f in *.txt) echo "t:$f";; *) echo "o:$f";; esac; done); echo "$y"
echo $(case "q)" in 'q)') echo quoted;; esac) "$(echo ")")" $(echo $(case z in z) echo nested;; esac))
cat <(case a in a) echo procsub;; esac); z=$(cat <<EOF
here $(case k in k) echo doc;; esac)
EOF
); echo "$z"; w=`case a in a) echo bq;; esac`; echo $w

#### $_ is the last word of the latest simple command
echo a b >/dev/null; echo "[$_]"; mkdir -p d/e && cd $_ && pwd | sed 's|.*/d/|d/|'; cd ../..; true "a b"; echo "[$_]"; ls >/dev/null; echo $_
echo "$(echo q; echo $_)"; (echo sub) >/dev/null; echo $_; for i in 1 2; do :; done; echo $_; touch f1 f2; echo $_

#### BASH_SOURCE names the script file or the sourced file being run
mkdir -p lib bin; printf 'echo "lib: ${BASH_SOURCE[0]#$here/} ${BASH_SOURCE[1]-}"\n' > lib/l.sh
printf 'here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"\necho "main: ${BASH_SOURCE[0]} ${#BASH_SOURCE[@]} ${here##*/}"\nsource "$here/../lib/l.sh"\necho "after: ${BASH_SOURCE[*]}"\n' > bin/main.sh
bash bin/main.sh; cd bin && bash ./main.sh; cd ..; echo "top: [${BASH_SOURCE[*]}] ${#BASH_SOURCE[@]}"; here=.; source lib/l.sh; echo "[${BASH_SOURCE[*]}]"
chmod +x bin/main.sh; bin/main.sh | head -1; bash -c 'echo "c: ${#BASH_SOURCE[@]}"'

#### errexit: a function whose status comes from a test inside it still stops the shell
set -e; f() { [ -n "" ] && echo yes; }; f; echo "not reached"
#### errexit: a function ending in a negation stops the shell; lists and compounds do not
set -e; { false && true; }; echo "group goes on"; if true; then false && true; fi; echo "if goes on"; g() { ! true; }; g || echo "or shields"; g; echo "not reached"
#### the ERR trap runs for a function whose body ended in a failed test
trap 'echo "err $?"' ERR; f() { [ -n "" ] && echo yes; }; f; echo after; f || echo shielded

#### errexit: source and eval whose last command was a failed test stop the shell
set -e; echo '[ -n "" ] && echo yes' > l.sh; . ./l.sh || echo "shielded source"; eval '[ -n "" ] && echo yes' || echo "shielded eval"; . ./l.sh; echo "not reached"
#### errexit: eval of a failed test stops the shell
set -e; eval '[ -n "" ] && echo yes'; echo "not reached"
