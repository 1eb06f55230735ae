;; A program of the threaded dynamic-loading ABI that drives the threaded loader from its
;; arguments (the test appends its marker and dylink.0 sections). Each argument is one command,
;; run in order; every result is printed on a line of its own:
;;   o<path>  open with RTLD_NOW, "o=<handle>"; a handle other than 0 becomes the current one
;;   O<path>  open with the invalid flags 3; g<path> open with RTLD_NOW | RTLD_GLOBAL
;;   L        open with a path of length 0 (the guest ends)
;;   n<d>     open of the whole program with flags <d>, "n=<result>"
;;   h<num>   the current handle becomes <num>
;;   s<name>  symbol of the current handle, "s=<value>"; the value is kept
;;   c        calls the kept value as a function-table index, "c=<result>"
;;   r        reads the word at the kept value as an address, "r=<word>"
;;   e<num>   error with a buffer of <num> bytes, "e=<n>:" and the n + 1 bytes of the buffer (its
;;            first byte is 'x' before the call)
;;   z        malloc answers 0 from now on; y: malloc first spins through several fuel slices
;;   x        the next library constructor that runs traps; Y: it spins through several fuel slices
;;   t / T    starts a worker that runs the following commands up to "m", with / without
;;            reporting ready first; this thread waits for it and goes on after the "m"
;;   p        starts such a worker and goes on after the "m" at once; w waits for it
;;   a<ctx>   closure_alloc over the kept value as dispatcher ("dispatch" adds the context to its
;;            argument), "a=<errno>"; the closure's index becomes the kept value
;;   R        closure_release of the kept value, "R=<errno>"
;;   k<num>   calls the kept value as a function (i32) -> i32 with <num>, "k=<result>"
;;   Q        sets the signal word and wakes its waiter; q waits until it is set
(module
  (import "env" "memory" (memory 4 4 shared))
  (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32)))
  (import "tarnwick_threads_v2" "wait32" (func $wait32 (param i32 i32 i64) (result i32)))
  (import "tarnwick_threads_v2" "notify" (func $notify (param i32 i32) (result i32)))
  (import "tarnwick_threads_v2" "thread_ready" (func $ready (param i32 i32)))
  (import "tarnwick_dylink_v3" "open" (func $open (param i32 i32 i32) (result i32)))
  (import "tarnwick_dylink_v3" "symbol" (func $symbol (param i32 i32 i32) (result i32)))
  (import "tarnwick_dylink_v3" "error" (func $error (param i32 i32) (result i32)))
  (import "tarnwick_ffi_v1" "closure_alloc" (func $closure_alloc (param i32 i32 i32) (result i32)))
  (import "tarnwick_ffi_v1" "closure_release" (func $closure_release (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args_get (param i32 i32) (result i32)))
  (type $answer (func (result i32)))
  (type $unary (func (param i32) (result i32)))
  (table (export "__indirect_function_table") 1 funcref)
  (global $sp (export "__stack_pointer") (mut i32) (i32.const 49152))
  ;; Memory: 0 the worker's done word, 4 the current handle, 8 the kept value, 12 the malloc
  ;; switch, 16 argc, 20 the argument bytes, 24 the heap's bump offset, 256 number text, 512 an
  ;; iovec, 28 the constructor's trap switch, 32 the spin switch, 36 the signal word, 40 a closure index, 44 the constructor's spin switch, 1024 the error buffer, 8192 the argument pointers, 12288 the argument bytes, 32768 to
  ;; 65536 a worker's stack, 65536 on the heap.
  (func (export "malloc") (param $n i32) (result i32)
    (local $spin i32)
    (if (i32.load (i32.const 12)) (then (return (i32.const 0))))
    (if (i32.load (i32.const 32))
      (then (loop $burn
        (local.set $spin (i32.add (local.get $spin) (i32.const 1)))
        (br_if $burn (i32.lt_u (local.get $spin) (i32.const 200000))))))
    (i32.add (i32.const 65536)
      (i32.atomic.rmw.add (i32.const 24) (i32.and (i32.add (local.get $n) (i32.const 15)) (i32.const -16)))))
  (func (export "ext") (result i32) (i32.const 5))
  (func (export "dispatch") (param $context i32) (param $arg i32) (result i32)
    (i32.add (local.get $context) (local.get $arg)))
  (func $write (param $ptr i32) (param $len i32)
    (i32.store (i32.const 512) (local.get $ptr))
    (i32.store (i32.const 516) (local.get $len))
    (drop (call $fd_write (i32.const 1) (i32.const 512) (i32.const 1) (i32.const 520))))
  (func $char (param $c i32)
    (i32.store8 (i32.const 300) (local.get $c))
    (call $write (i32.const 300) (i32.const 1)))
  ;; "<c>=<value>" for a signed value, without the newline.
  (func $label (param $c i32) (param $v i32)
    (local $p i32) (local $u i32)
    (call $char (local.get $c))
    (call $char (i32.const 61))
    (local.set $u (local.get $v))
    (if (i32.lt_s (local.get $v) (i32.const 0))
      (then (call $char (i32.const 45)) (local.set $u (i32.sub (i32.const 0) (local.get $v)))))
    (local.set $p (i32.const 296))
    (loop $digits
      (local.set $p (i32.sub (local.get $p) (i32.const 1)))
      (i32.store8 (local.get $p) (i32.add (i32.const 48) (i32.rem_u (local.get $u) (i32.const 10))))
      (local.set $u (i32.div_u (local.get $u) (i32.const 10)))
      (br_if $digits (local.get $u)))
    (call $write (local.get $p) (i32.sub (i32.const 296) (local.get $p))))
  (func $line (param $c i32) (param $v i32)
    (call $label (local.get $c) (local.get $v))
    (call $char (i32.const 10)))
  (func $arg (param $i i32) (result i32) (i32.load (i32.add (i32.const 8192) (i32.shl (local.get $i) (i32.const 2)))))
  (func $arglen (param $p i32) (result i32)
    (local $n i32)
    (block $end (loop $more
      (br_if $end (i32.eqz (i32.load8_u (i32.add (local.get $p) (local.get $n)))))
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (br $more)))
    (local.get $n))
  (func $number (param $p i32) (result i32)
    (local $v i32) (local $d i32)
    (block $end (loop $more
      (local.set $d (i32.load8_u (local.get $p)))
      (br_if $end (i32.eqz (local.get $d)))
      (local.set $v (i32.add (i32.mul (local.get $v) (i32.const 10)) (i32.sub (local.get $d) (i32.const 48))))
      (local.set $p (i32.add (local.get $p) (i32.const 1)))
      (br $more)))
    (local.get $v))
  (func $opened (param $r i32)
    (call $line (i32.const 111) (local.get $r))
    (if (local.get $r) (then (i32.atomic.store (i32.const 4) (local.get $r)))))
  ;; The index after the "m" that ends the commands from $i.
  (func $after_m (param $i i32) (result i32)
    (block $end (loop $next
      (br_if $end (i32.ge_u (local.get $i) (i32.load (i32.const 16))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $end (i32.eq (i32.load8_u (call $arg (i32.sub (local.get $i) (i32.const 1)))) (i32.const 109)))
      (br $next)))
    (local.get $i))
  (func $wait_done (result i32)
    (local $done i32)
    (loop $sleep
      (drop (call $wait32 (i32.const 0) (i32.const 0) (i64.const -1)))
      (local.set $done (i32.atomic.load (i32.const 0)))
      (br_if $sleep (i32.eqz (local.get $done))))
    (local.get $done))
  (func $wait_worker (param $start i32) (result i32)
    (i32.atomic.store (i32.const 0) (i32.const 0))
    (drop (call $spawn (local.get $start)))
    (call $wait_done))
  ;; Runs the commands from argument $i; the index after the "m" that ended them, or argc.
  (func $run (param $i i32) (result i32)
    (local $a i32) (local $c i32) (local $len i32) (local $n i32)
    (block $end (loop $next
      (br_if $end (i32.ge_u (local.get $i) (i32.load (i32.const 16))))
      (local.set $a (call $arg (local.get $i)))
      (local.set $c (i32.load8_u (local.get $a)))
      (local.set $len (i32.sub (call $arglen (local.get $a)) (i32.const 1)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (local.set $a (i32.add (local.get $a) (i32.const 1)))
      (if (i32.eq (local.get $c) (i32.const 109)) (then (return (local.get $i))))  ;; m
      (if (i32.eq (local.get $c) (i32.const 111))  ;; o
        (then (call $opened (call $open (local.get $a) (local.get $len) (i32.const 2)))))
      (if (i32.eq (local.get $c) (i32.const 79))  ;; O
        (then (call $opened (call $open (local.get $a) (local.get $len) (i32.const 3)))))
      (if (i32.eq (local.get $c) (i32.const 103))  ;; g
        (then (call $opened (call $open (local.get $a) (local.get $len) (i32.const 0x102)))))
      (if (i32.eq (local.get $c) (i32.const 76))  ;; L
        (then (call $opened (call $open (local.get $a) (i32.const 0) (i32.const 2)))))
      (if (i32.eq (local.get $c) (i32.const 110))  ;; n
        (then (call $line (i32.const 110)
                (call $open (i32.const 0) (i32.const 0) (call $number (local.get $a))))))
      (if (i32.eq (local.get $c) (i32.const 104))  ;; h
        (then (i32.atomic.store (i32.const 4) (call $number (local.get $a)))))
      (if (i32.eq (local.get $c) (i32.const 115))  ;; s
        (then
          (local.set $n (call $symbol (i32.atomic.load (i32.const 4)) (local.get $a) (local.get $len)))
          (i32.atomic.store (i32.const 8) (local.get $n))
          (call $line (i32.const 115) (local.get $n))))
      (if (i32.eq (local.get $c) (i32.const 99))  ;; c
        (then (call $line (i32.const 99) (call_indirect (type $answer) (i32.atomic.load (i32.const 8))))))
      (if (i32.eq (local.get $c) (i32.const 114))  ;; r
        (then (call $line (i32.const 114) (i32.atomic.load (i32.atomic.load (i32.const 8))))))
      (if (i32.eq (local.get $c) (i32.const 101))  ;; e
        (then
          (i32.store8 (i32.const 1024) (i32.const 120))
          (local.set $n (call $error (i32.const 1024) (call $number (local.get $a))))
          (call $label (i32.const 101) (local.get $n))
          (call $char (i32.const 58))
          (call $write (i32.const 1024) (i32.add (local.get $n) (i32.const 1)))
          (call $char (i32.const 10))))
      (if (i32.eq (local.get $c) (i32.const 122))  ;; z
        (then (i32.store (i32.const 12) (i32.const 1))))
      (if (i32.eq (local.get $c) (i32.const 97))  ;; a
        (then
          (call $line (i32.const 97) (call $closure_alloc (i32.atomic.load (i32.const 8))
            (call $number (local.get $a)) (i32.const 40)))
          (i32.atomic.store (i32.const 8) (i32.load (i32.const 40)))))
      (if (i32.eq (local.get $c) (i32.const 82))  ;; R
        (then (call $line (i32.const 82) (call $closure_release (i32.atomic.load (i32.const 8))))))
      (if (i32.eq (local.get $c) (i32.const 107))  ;; k
        (then (call $line (i32.const 107)
                (call_indirect (type $unary) (call $number (local.get $a)) (i32.atomic.load (i32.const 8))))))
      (if (i32.eq (local.get $c) (i32.const 81))  ;; Q
        (then
          (i32.atomic.store (i32.const 36) (i32.const 1))
          (drop (call $notify (i32.const 36) (i32.const 1)))))
      (if (i32.eq (local.get $c) (i32.const 113))  ;; q
        (then (loop $sleep
          (drop (call $wait32 (i32.const 36) (i32.const 0) (i64.const -1)))
          (br_if $sleep (i32.eqz (i32.atomic.load (i32.const 36)))))))
      (if (i32.eq (local.get $c) (i32.const 121))  ;; y
        (then (i32.store (i32.const 32) (i32.const 1))))
      (if (i32.eq (local.get $c) (i32.const 89))  ;; Y
        (then (i32.store (i32.const 44) (i32.const 1))))
      (if (i32.eq (local.get $c) (i32.const 120))  ;; x
        (then (i32.store (i32.const 28) (i32.const 1))))
      (if (i32.eq (local.get $c) (i32.const 112))  ;; p
        (then
          (i32.atomic.store (i32.const 0) (i32.const 0))
          (drop (call $spawn (local.get $i)))
          (local.set $i (call $after_m (local.get $i)))))
      (if (i32.eq (local.get $c) (i32.const 119))  ;; w
        (then (drop (call $wait_done))))
      (if (i32.eq (local.get $c) (i32.const 116))  ;; t
        (then (local.set $i (call $wait_worker (local.get $i)))))
      (if (i32.eq (local.get $c) (i32.const 84))  ;; T
        (then (local.set $i (call $wait_worker (i32.or (local.get $i) (i32.const 0x10000))))))
      (br $next)))
    (local.get $i))
  (func (export "wasi_thread_start") (param $tid i32) (param $start i32)
    (local $next i32)
    (if (i32.eqz (i32.and (local.get $start) (i32.const 0x10000)))
      (then (call $ready (i32.const 32768) (i32.const 65536))))
    (local.set $next (call $run (i32.and (local.get $start) (i32.const 0xFFFF))))
    (i32.atomic.store (i32.const 0) (local.get $next))
    (drop (call $notify (i32.const 0) (i32.const 1))))
  (func (export "_start")
    (drop (call $args_sizes (i32.const 16) (i32.const 20)))
    (drop (call $args_get (i32.const 8192) (i32.const 12288)))
    (drop (call $run (i32.const 1)))))
