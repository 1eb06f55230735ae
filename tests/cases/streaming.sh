#### seq into a reader that stops early
seq 100000000 | head -3
echo ${PIPESTATUS[@]}

#### pipefail sees seq end with the closed pipe
set -o pipefail
seq 100000000 | head -1
echo $?
seq 1 0.5 100000000 | head -2
echo $?

#### yes through tr -d
yes abc | tr -d a | head -2
echo ${PIPESTATUS[@]}

#### yes through tr -s and tr -cd
yes aab | tr -s a-z A-Z | head -2
yes 'a1b2' | tr -cd '0-9\n' | head -3
yes | tr -d '\n' | head -c 5; echo

#### a loop that stops reading
seq 1000000 | while read x; do [ $x = 3 ] && break; echo $x; done

#### long sequences written whole
seq 250000 | tail -2
seq 150000 | md5sum
seq 1 0.5 40000 | tail -1
x=$(seq 100000); echo ${#x}

#### tr streams its whole input
seq 200000 | tr -d 0 | md5sum
seq 200000 | tr -s 1-9 | md5sum
seq 200000 | tr -cd '5\n' | md5sum

#### awk and bc end when their reader has gone
(sleep 0.1; echo) | awk 'END { while (1) print "x" }' | true
echo ${PIPESTATUS[@]}
(sleep 0.1; echo 'while (1) 1') | bc | true
echo ${PIPESTATUS[@]}

#### awk and bc output written as it piles up
awk 'BEGIN { for (i = 0; i < 100000; i++) print i }' | md5sum
awk 'BEGIN { for (i = 0; i < 100000; i++) print i }' > f; md5sum < f
echo 'for (i = 0; i < 20000; i++) i' | bc | md5sum

#### random text from /dev/urandom
cat /dev/urandom | tr -dc 'a-zA-Z0-9' | head -c 16 | wc -c
tr -dc 'a-z' < /dev/urandom | head -c 8 | tr -d a-z | wc -c

#### dd writes zeros a piece at a time
dd if=/dev/zero bs=1M count=100000 | head -c 3 | wc -c
echo ${PIPESTATUS[@]}
dd if=/dev/zero bs=1000 count=300 status=none | tr '\0' x | md5sum
dd if=/dev/zero bs=1M count=300 of=/dev/null 2>&1 | head -2
