#### printf refuses an unknown directive and pads text with spaces
printf '%r' x; echo " st=$?"
printf 'a%zb\n' x; echo " st=$?"
printf '[%06s] [%-6s] [%06d] [%05.1f] [%03c]\n' 42 ab 42 1.25 z

#### tr names bytes by octal escapes in both sets
printf 'a\0b\0' | tr '\0' 0; echo
printf 'a\000b' | tr '\000' '\n'
printf 'abc\n' | tr '\141-\142' '\101\102'
printf 'a\tb\n' | tr '\11' ' '

#### wc takes its long options and refuses unknown ones
printf 'one two\nthree\n' > f
wc --bytes f; wc --lines f; wc --words < f; wc --chars f; wc --byt f
wc --frob f 2>/dev/null; echo "st=$?"
printf 'abc\n' | tr --delete b; printf 'aab\n' | tr --squeeze-repeats a
tr --frob a b < f 2>/dev/null; echo "st=$?"
rev --frob f 2>/dev/null; echo "st=$?"
tac --frob f 2>/dev/null; echo "st=$?"
comm --frob f f 2>/dev/null; echo "st=$?"

#### sed keeps a missing final newline and runs an empty script
printf x | sed -n p; echo '|'
printf x | sed ''; echo '|'
printf 'a\nb' | sed -n 'p;p'; echo '|'
printf x | sed 's/x/y/p'; echo '|'
printf 'a\nb\n' | sed ''; echo "st=$?"

#### dirname of the empty path is the working directory
dirname ''; dirname /; dirname //a//b//; dirname a; dirname a/b c/d/e

#### grep names the standard input among several inputs
echo x > f; echo x | grep x - f; echo x | grep -c x - f; echo x | grep -l x - f; echo x | grep -H x

#### unexpand turns leading blanks that reach a tab stop into tabs
printf '       \t1\n' | unexpand | tr '\t\n' 'TN'; echo
printf ' \t  \t1\n' | unexpand | tr '\t\n' 'TN'; echo
printf 'abcdefg h\n' | unexpand -a | tr '\t\n' 'TN'; echo
printf 'a       b  c\n' | unexpand -a | tr '\t\n' 'TN'; echo

#### mv into a directory never enters an existing directory of that name
mkdir -p a/x b/a/y; mv a b 2>/dev/null; echo "st=$?"; ls -d a b/a/y b/a/x 2>/dev/null
mkdir -p c/x d/c; mv c d; echo "st=$?"; ls d/c
touch e; mkdir -p g/e; mv e g 2>/dev/null; echo "st=$?"; ls -d e
