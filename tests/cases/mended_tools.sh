# Scripts that once gave plainly wrong results in the shell's builtins, the file and text
# commands, awk and jq; each block's output is what bash and the host's tools print.

#### source with operands: they are the positional parameters while the file runs
printf 'echo "$# [$1] [$2]"; shift; echo "left $#"\n' > s.sh
set -- x y z
. ./s.sh a b
echo "after $# $1"
source s.sh
echo "after $# $1"

#### source with operands keeps what the file sets with set outside a function
printf 'set -- p q r\n' > s.sh
set -- x
. ./s.sh a
echo "$# $1"
f() { . ./s.sh b; echo "in f $# $1"; }
f y

#### source without operands keeps the caller's parameters and what the file sets
printf 'echo "in $#"; set -- p q\n' > s.sh
set -- x
. ./s.sh
echo "after $# $1"

#### declare and typeset in a function make locals unless -g
v=0; w=0; g=0
f() { declare v=1; typeset w=2; declare -g g=3; declare -A m=([k]=x); echo "in $v $w $g ${m[k]}"; }
f
echo "[$v] [$w] [$g] [${m[k]}]"
h() { local x=1; declare x=2; echo "x=$x"; }
h; echo "x=[$x]"

#### type -t names the kind of each word
f() { :; }
type -t f cd ls if nosuch; echo "status $?"
type -t cd; echo "status $?"

#### type -p, -P, -a and -f
f() { :; }
type -P ls; echo "status $?"
type -p cd; echo "status $?"
type -p ls cd
type -a cd | head -n 1
type -f f 2>/dev/null; echo "status $?"
type -tf f; echo "status $?"
type cd

#### type shows a function and an alias
shopt -s expand_aliases
alias ll='ls -l'
f() { echo hi; }
type f ll

#### declare -A with a list of words assigns keys and values in turn
declare -A A=(k1 v1 k2 v2)
echo ${#A[@]} "${A[k1]}" "${A[k2]}"
declare -A B=(one 1 two)
echo ${#B[@]} "[${B[two]}]" "${B[one]}"
B=(x "a b")
echo ${#B[@]} "${B[x]}"

#### echo -e stops at \c
echo -e 'ab\cde'; echo
echo -e 'x\\cy' 'z\c' more; echo "|"
echo 'p\cq'

#### kill -l turns names into numbers and numbers into names
kill -l KILL
kill -l 9 sigterm 15 HUP
kill -l 143

#### find with a missing -newer reference does nothing
touch a b
find . -type f ! -newer missing -delete 2>/dev/null; echo "status $?"
ls a b
find . -newer missing -print 2>/dev/null; echo "status $?"

#### find -newer compares with the reference's time
touch old
sleep 1
touch new
find . -type f -newer old | sort

#### grep -r globs see only the names below the operands
mkdir -p tmp/x src/tmp
echo hit > tmp/x/a.txt; echo hit > src/tmp/b.txt; echo hit > src/c.txt; echo hit > src/d.log
grep -r --exclude-dir=tmp hit . | sort
grep -r --exclude-dir=tmp hit src | sort
grep -r --include='*.txt' hit src | sort
grep -rl --exclude='*.txt' hit . | sort
cd src && grep -r --exclude-dir=src hit . | sort

#### ln -sf replaces an existing link or file
ln -s t1 l
ln -sf t2 l; readlink l
touch f; ln -sf t3 f; readlink f
ln -s t4 l 2>/dev/null; echo "status $?"

#### - is standard input for digests, cmp, diff and grep -f
echo hi | md5sum -
echo hi | sha256sum -
echo hi | cksum -
echo hi > f; echo hi | md5sum f - | sed 's/ .*//'
printf 'b\nx\n' > data
echo b | grep -f - data
printf 'a\nb\n' > f; printf 'a\nb\n' | cmp - f; echo "status $?"
printf 'a\nc\n' | diff f - | grep '^[<>]'
printf 'a\nb\n' | diff - f; echo "status $?"

#### awk length of an array counts its elements
awk 'BEGIN { a[1] = 1; a["x"] = 2; n = split("p q r", b); print length(a), length(b), n; s = "abc"; print length(s) }'

#### awk do-while runs its body first
awk 'BEGIN { do { i++ } while (i < 3); print i; do j++; while (0); print j }'
awk 'BEGIN { do { if (++k == 2) break } while (1); print k }'

#### awk: an empty record has no fields
printf 'a,b\n\nc\n' | awk -F, '{ print NF }'
printf '\n' | awk -F: '{ print NF }'
printf '\n' | awk '{ print NF }'
awk 'BEGIN { print split("", x, ","), length(x) }'

#### awk prints non-integers through %.6g and integers as integers
awk 'BEGIN { print 0.1 + 0.2, 1/3, 1e-7, 100/4, 1024*1024, 123456789.5; x = 0.1 + 0.2; y = x ""; print y, length(1/3) }'
echo '3.0 2.50' | awk '{ print $1 + 0, $2 * 1, $1 }'
awk 'BEGIN { OFMT = "%.2f"; x = 17; print 3.14159, 3.14159 "", x, 2.5 }'

#### awk converts non-integers through the program's CONVFMT and prints them through its OFMT
awk 'BEGIN { CONVFMT = "%.2g"; x = 3.14159; y = x ""; print y; a[x] = 1; for (k in a) print k; print (x "" == "3.1"), x, 12.0 "" }'
echo '2.71828 3' | awk '{ CONVFMT = "%.3f"; OFMT = "%.1f"; x = $1 * 1; print x, x "", $2 * 1 "", $1; $2 = x; print }'
awk 'BEGIN { printf "%.2g %G %E %.0g\n", 3.14159, 1e-10, 12345.678, 2.5 }'

#### awk keeps a carriage return in the record
printf 'ab\r\ncd\r\n' | awk '{ print length($0) }'
printf 'a b\r\n' | awk '{ print $2 }' | tr '\r' R

#### awk operand assignments are made when they are reached
printf '1\n' > f1; printf '2\n' > f2
awk '{ print v, $1 } END { print "end", v }' v=A f1 v=B f2 v=C
awk -v v=X 'BEGIN { print "begin", v } { print v, $1 }' v=A f1
printf 'a:b\n' > f3
awk '{ print $1 }' f3 FS=: f3

#### awk -v and operand assignments process escapes
echo x | awk -v 's=a\tb' '{ print s; print t }' 't=c\nd'
awk -v 's=\101\\z' 'BEGIN { print s }'

#### awk string continues after a backslash-newline
awk 'BEGIN { print "ab\
cd" }'

#### awk: a slash after a closing brace starts a regular expression
printf 'a\nb\nab\n' | awk '/a/ {print "A"} /b/ {print "B"}'

#### jq split on the empty string gives the characters
jq -nc '"abc" | split("")'
jq -nc '"" | split("")'
jq -nc '"a,b" | split(",")'

#### jq reads standard input for -
echo "[1]" > x.json
echo 2 | jq -c . x.json -

#### sed -f - and awk -f - read the script from standard input
printf 'a\nb\n' > f
echo 's/a/x/' | sed -f - f
echo '{ print "<" $0 ">" }' | awk -f - f

#### a path written with a trailing slash names a directory: no file is made or read through it
echo hi > f; cp f nodir/ 2>/dev/null; echo "cp st=$?"; mv f nodir2/ 2>/dev/null; echo "mv st=$?"
echo x > nodir3/ 2>/dev/null; echo "redir st=$?"; cat f/ 2>/dev/null; echo "cat st=$?"
ls -d f nodir* 2>/dev/null; touch t/ 2>/dev/null || echo "touch st=$?"
mkdir d; cp f d/; mv d/ e/; ls e; [ -f f/ ] || echo "not a dir"; [ -d e/ ] && echo "dir"
