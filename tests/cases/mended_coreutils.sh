# Pipelines of the everyday byte tools that once gave plainly wrong results; each block's output
# is what bash and the host's tools print.

#### a command substitution drops the NUL bytes of the output
x=$(printf 'a\0b\n\0'); echo "[$x] ${#x}"

#### the last line of a file without its final newline stays a line before the next file
printf 'c\nb' > f; printf 'b\na' > g
sort f g
cut -c1 f g
nl f g
printf 'x 1' > h; printf 'yy 2\n' > i; column -t h i

#### envsubst replaces only $NAME and ${NAME}; other dollar signs stay with what follows them
export NAME=World
echo 'Hello $NAME ${NAME}! price $5, ${NAME:-x} ${} ${NAME' | envsubst

#### uniq compares lines without their line feed and ends every line it writes with one
printf 'a\na' | uniq
printf 'x\nx\ny' | uniq -c
printf '\nq\n' | uniq -f1 | wc -l
