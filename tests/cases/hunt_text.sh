#### grep -r names found files by the operand as written, and not a lone file operand
mkdir -p d/e; echo hit > d/a; echo hit > d/e/b; echo hit > f; echo miss > d/c
grep -r hit d | sort; grep -r hit d/ | sort; grep -rn hit ./d | sort; grep -r hit f; grep -rl hit d//e; grep -r hit d/e/../e
grep -rc hit d | sort; grep -rL hit d; grep -r hit f d/e; grep -rh hit d | sort; grep -rH hit f
grep -r --exclude-dir=e hit d; grep -r --exclude-dir=d hit d; echo "st=$?"; grep -r --include='b' hit .
