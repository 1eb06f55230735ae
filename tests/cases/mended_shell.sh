#### a colon default on "$@" tests the joined parameters
set -- "" ""; echo "[${@:-m}]" [${@:-m}] "[${*:-m}]"
set -- ""; echo "[${@:-m}]" "[${@:+set}]"
a=("" ""); echo "[${a[@]:-m}]" "[${a[*]:+x}]"
IFS=; set -- "" ""; echo "[${*:-m}]" "[${@:-m}]"

#### $(<file) gives the file's contents without running a command
printf 'a\nb\n\n\n' > f; x=$(<f); echo "[$x]"
y=$(< f); echo "$y"; echo "$(<f)" | wc -l
z=$(<nofile) 2>/dev/null; echo "st=$? [$z]"
PATH=/nowhere; w=$(<f); echo "[$w]"

#### a ( after the words of a simple command is a syntax error
echo a (echo b)
echo not reached

#### a ( after an assignment is a syntax error too
x=1 (echo b)
echo not reached

#### unquoted parameter, command and arithmetic results undergo pathname expansion
touch a1 a2 b1; X='a*'; echo $X; echo "$X"
Y=$(echo '?1'); echo $Y; echo "$Y"
for f in $X; do echo "f=$f"; done
Z='[ab]2'; echo $Z; N='zz*'; echo $N
echo $(( 1 ))*

#### an alias applies to an unquoted literal command word only
shopt -s expand_aliases
alias hi='echo aliased'
'hi' 2>/dev/null; echo "st=$?"
cmd=hi; $cmd 2>/dev/null; echo "st=$?"
\hi 2>/dev/null; echo "st=$?"
hi

#### command -v prints the name for functions, builtins and keywords
f(){ :; }; command -v f; command -v echo; command -v if; command -v time
command -v nosuch; echo "st=$?"

#### pwd prints the working directory whatever PWD holds
cd /tmp; PWD=foo; pwd; echo "$PWD"; ls -d . >/dev/null && echo listed
PWD=/ pwd

#### getopts sets the option variable to ? at the end of the options
set -- -a x; while getopts a o; do echo "o=$o"; done; echo "end o=$o OPTIND=$OPTIND"
set -- -b; getopts a o 2>/dev/null; echo "o=$o"; getopts a o; echo "st=$? o=$o"

#### read: an escaped character never separates
IFS=: read c d <<< '1\:2:3'; echo "c=$c d=$d"
IFS=: read -r c d <<< '1\:2:3'; echo "c=$c d=$d"
read a b <<< 'x\ y z'; echo "a=$a b=$b"
read a <<< '  lead\ '; echo "a=[$a]"
IFS=: read -a arr <<< 'p\:q:r'; echo "${#arr[@]} ${arr[0]}"

#### export, declare and readonly refuse an invalid identifier
export FOO-BAR=1 2>/dev/null; echo "st=$?"
declare a-b=1 2>/dev/null; echo "st=$?"
declare -- 1x 2>/dev/null; echo "st=$?"
readonly 9=1 2>/dev/null; echo "st=$?"
export OK=1 BAD-1 2>/dev/null; echo "st=$? OK=$OK"
f(){ local x-y=1 2>/dev/null; echo "local st=$?"; }; f
export X=1; export -n X; env | grep -c '^X='

#### test -v expands the subscript
declare -A A=([x]=1); k=x; test -v 'A[$k]'; echo $?
a=(1 2); i=1; test -v 'a[$i]'; echo $?; i=5; [ -v 'a[$i]' ]; echo $?

#### a subscript out of range in arithmetic fails the command and the script goes on
a=(1 2); (( a[-9] )) 2>/dev/null; echo "st=$?"
let "y=a[-9]" 2>/dev/null; echo "st=$?"
echo after

#### in a command of assignments alone a substitution sees the assignments before it
x=1 y=$(echo $x); echo "[$y]"
a=$(echo 1) b=$a c=`echo $b$a`; echo $a $b $c
nums=(3 1 2); IFS=$'\n' s=($(sort <<<"${nums[*]}")); unset IFS; echo ${s[@]} ${#s[@]}
d=p q=$(echo $d) r=$(exit 3); echo $? $q

#### under errexit the ERR trap runs once for a failing last command of a function, eval or source
bash -c 'set -eE; trap "echo err \$?" ERR; f() { (exit 4); }; g() { f; }; g; echo no'; echo "st=$?"
bash -c 'set -e; trap "echo err" ERR; f() { false; }; f; echo no'; echo "st=$?"
bash -c 'set -eE; trap "echo err" ERR; f() { false; }; f || echo caught; f() { ! true; }; f; echo no'; echo "st=$?"
bash -c 'set -eE; trap "echo err" ERR; eval false; echo no'; echo "st=$?"
bash -c 'set -e; trap "echo err" ERR; echo false > s.sh; . ./s.sh; echo no'; echo "st=$?"

#### an array list reads the array it replaces
a=(x y); a=("${a[@]}" z); echo "${a[@]}"
q=(a b c); while ((${#q[@]})); do printf '%s' "${q[0]}"; q=("${q[@]:1}"); done; echo
s=foo; s=($s bar); declare -p s

#### a plain arithmetic assignment sets an unset variable under nounset
set -u; for ((i = 0; i < 2; i++)); do echo $i; done; (( j = 5 )); echo $j $(( k = 1 ))
x='1+'; (( x = 3 )); echo $x

#### a local's value is expanded before the local hides the caller's variable
x=g; a=(1 2); f() { local x=$x a=("${a[@]}" 3); echo "$x ${a[*]}"; x=l; }; f; echo "$x ${a[*]}"

#### subscripts of element assignments keep blanks and operators
i=1; a[i + 1]=v; a[$i * 3]=w; declare -p a
declare -A m; m[big pear]=1; m[a>b]=2; declare -A n=([c d]=3 [e|f]=4); echo "${m[big pear]} ${m[a>b]} ${n[c d]} ${n[e|f]}"; [ -e 'b]=2' ] || echo no-file

#### a read-only local is read-only only during its call
log() { local -r level=$1; shift; echo "$level $*"; }; log INFO a; log WARN b; level=x; echo $level

#### an escaped double quote in backquotes inside double quotes quotes the inner command
echo "`echo \"a  b\"`" `echo \"q\"` "`printf '%s|' \"x y\" z`"
