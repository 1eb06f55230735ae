;; A program of the FFI (the test appends its marker section). argv[1] chooses what it does:
;;   "invoke"  invokes mix (i32, f64) -> (i64) and a call whose described type does not fit;
;;   "closure" makes a typed and an untyped closure and calls them, directly and through invoke;
;;   "nest"    chains invoke calls, one level per further argument, each level one nested call;
;;   "block"   the same, sleeping 900 seconds of the virtual clock at the deepest level;
;;   "many"    invokes mix 100,000 times, and "direct" calls it as often through the table;
;;   "slots"   reserves, defines and releases closures, up to the limit of their number;
;;   "fail"    calls a typed closure whose dispatcher reports a failure.
;; It exits 0 when every result is as expected, otherwise with the number of the failed check.
(module
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll_oneoff (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (import "tarnwick_ffi_v1" "invoke" (func $invoke (param i32 i32 i32 i32 i32 i32) (result i32)))
  (import "tarnwick_ffi_v1" "closure_alloc" (func $closure_alloc (param i32 i32 i32) (result i32)))
  (import "tarnwick_ffi_v1" "closure_alloc_typed" (func $closure_alloc_typed (param i32 i32 i32 i32 i32 i32) (result i32)))
  (import "tarnwick_ffi_v1" "closure_reserve" (func $closure_reserve (param i32) (result i32)))
  (import "tarnwick_ffi_v1" "closure_define_typed" (func $closure_define_typed (param i32 i32 i32 i32 i32 i32) (result i32)))
  (import "tarnwick_ffi_v1" "closure_release" (func $closure_release (param i32) (result i32)))
  (type $mixed (func (param i32 f64) (result i64)))
  (type $unary (func (param i32) (result i32)))
  (type $void_unary (func (param i32)))
  (memory (export "memory") 2)
  (table (export "__indirect_function_table") 6 funcref)
  (elem (i32.const 1) $mix $dispatch $recurse $dispatch_untyped $dispatch_fail)
  (global $sp (export "__stack_pointer") (mut i32) (i32.const 60000))
  (global (export "__stack_low") i32 (i32.const 40000))
  (global (export "__stack_high") i32 (i32.const 60000))
  (global $block (mut i32) (i32.const 0))
  ;; 1000: tags, 1008: argument slots, 1100: result slot, 1200: closure index,
  ;; 2000 + 32 * level: the invoke block of one nesting level; 300: argv sizes, 1024..: argv.
  (func $mix (param $a i32) (param $b f64) (result i64)
    (i64.add (i64.mul (i64.extend_i32_s (local.get $a)) (i64.const 1000)) (i64.trunc_f64_s (local.get $b))))
  (func $dispatch (param $ctx i32) (param $base i32) (param $result i32) (result i32)
    (i64.store (local.get $result)
      (i64.add (i64.extend_i32_u (local.get $ctx))
        (i64.add (i64.mul (i64.extend_i32_s (i32.load (local.get $base))) (i64.const 1000))
          (i64.trunc_f64_s (f64.load (i32.add (local.get $base) (i32.const 8)))))))
    (i32.const 0))
  (func $dispatch_fail (param i32 i32 i32) (result i32) (i32.const 1))
  (func $dispatch_untyped (param $ctx i32) (param $x i32) (result i32)
    (i32.add (local.get $ctx) (local.get $x)))
  ;; One nesting level: invoke recurse(level - 1) through the FFI, or at level 0 return (sleeping
  ;; first when asked: one relative clock subscription at 1600, its event at 1700).
  (func $recurse (param $level i32) (result i32)
    (local $block i32)
    (if (i32.eqz (local.get $level))
      (then
        (if (global.get $block)
          (then
            (i32.store (i32.const 1616) (i32.const 1))
            (i64.store (i32.const 1624) (i64.const 900000000000))
            (drop (call $poll_oneoff (i32.const 1600) (i32.const 1700) (i32.const 1) (i32.const 1750)))))
        (return (i32.const 0))))
    (local.set $block (i32.add (i32.const 2000) (i32.shl (local.get $level) (i32.const 5))))
    (i32.store8 (local.get $block) (i32.const 1))
    (i64.store (i32.add (local.get $block) (i32.const 8)) (i64.extend_i32_u (i32.sub (local.get $level) (i32.const 1))))
    (call $invoke (i32.const 3) (local.get $block) (i32.add (local.get $block) (i32.const 8)) (i32.const 1)
      (i32.const 1) (i32.add (local.get $block) (i32.const 16))))
  (func $check (param $ok i32) (param $code i32)
    (if (i32.eqz (local.get $ok)) (then (call $proc_exit (local.get $code)))))
  (func $run_invoke
    ;; mix(5, 2.5) = 5002 in all eight bytes of the result slot.
    (i64.store (i32.const 1100) (i64.const -1))
    (i32.store8 (i32.const 1000) (i32.const 1))
    (i32.store8 (i32.const 1001) (i32.const 4))
    (i64.store (i32.const 1008) (i64.const 0x7777777700000005))
    (f64.store (i32.const 1016) (f64.const 2.5))
    (call $check (i32.eqz (call $invoke (i32.const 1) (i32.const 1000) (i32.const 1008) (i32.const 2) (i32.const 2) (i32.const 1100))) (i32.const 10))
    (call $check (i64.eq (i64.load (i32.const 1100)) (i64.const 5002)) (i32.const 11))
    ;; A described type that does not fit: EINVAL (28).
    (call $check (i32.eq (call $invoke (i32.const 1) (i32.const 1000) (i32.const 1008) (i32.const 1) (i32.const 1) (i32.const 1100)) (i32.const 28)) (i32.const 12))
    ;; A null entry: EINVAL.
    (call $check (i32.eq (call $invoke (i32.const 0) (i32.const 1000) (i32.const 1008) (i32.const 0) (i32.const 0) (i32.const 0)) (i32.const 28)) (i32.const 13))
    ;; The right parameters with another result type, and an index past the table's end: EINVAL.
    (call $check (i32.eq (call $invoke (i32.const 1) (i32.const 1000) (i32.const 1008) (i32.const 2) (i32.const 3) (i32.const 1100)) (i32.const 28)) (i32.const 14))
    (call $check (i32.eq (call $invoke (i32.const 100000) (i32.const 1000) (i32.const 1008) (i32.const 2) (i32.const 2) (i32.const 1100)) (i32.const 28)) (i32.const 15))
    ;; After the refusals the same call still succeeds with the same result.
    (i64.store (i32.const 1100) (i64.const -1))
    (call $check (i32.eqz (call $invoke (i32.const 1) (i32.const 1000) (i32.const 1008) (i32.const 2) (i32.const 2) (i32.const 1100))) (i32.const 16))
    (call $check (i64.eq (i64.load (i32.const 1100)) (i64.const 5002)) (i32.const 17)))
  (func $run_closure
    (local $slot i32)
    ;; A typed closure (i32, f64) -> (i64) over dispatch with context 100000.
    (i32.store8 (i32.const 1000) (i32.const 1))
    (i32.store8 (i32.const 1001) (i32.const 4))
    (call $check (i32.eqz (call $closure_alloc_typed (i32.const 2) (i32.const 100000) (i32.const 1000) (i32.const 2) (i32.const 2) (i32.const 1200))) (i32.const 20))
    (local.set $slot (i32.load (i32.const 1200)))
    (call $check (i64.eq (call_indirect (type $mixed) (i32.const 7) (f64.const 1.5) (local.get $slot)) (i64.const 107001)) (i32.const 21))
    (call $check (i32.eq (global.get $sp) (i32.const 60000)) (i32.const 22))
    ;; The same closure through invoke: two nested calls at once.
    (i64.store (i32.const 1008) (i64.const 3))
    (f64.store (i32.const 1016) (f64.const 2.0))
    (call $check (i32.eqz (call $invoke (local.get $slot) (i32.const 1000) (i32.const 1008) (i32.const 2) (i32.const 2) (i32.const 1100))) (i32.const 23))
    (call $check (i64.eq (i64.load (i32.const 1100)) (i64.const 103002)) (i32.const 24))
    ;; An untyped closure over dispatch_untyped with context 40.
    (call $check (i32.eqz (call $closure_alloc (i32.const 4) (i32.const 40) (i32.const 1200))) (i32.const 25))
    (call $check (i32.eq (call_indirect (type $unary) (i32.const 2) (i32.load (i32.const 1200))) (i32.const 42)) (i32.const 26))
    ;; A dispatcher of the wrong type: EINVAL.
    (call $check (i32.eq (call $closure_alloc (i32.const 2) (i32.const 0) (i32.const 1200)) (i32.const 28)) (i32.const 27)))
  (func $run_many (param $through_ffi i32)
    (local $n i32)
    (i32.store8 (i32.const 1000) (i32.const 1))
    (i32.store8 (i32.const 1001) (i32.const 4))
    (i64.store (i32.const 1008) (i64.const 5))
    (f64.store (i32.const 1016) (f64.const 2.5))
    (local.set $n (i32.const 100000))
    (loop $again
      (if (local.get $through_ffi)
        (then (drop (call $invoke (i32.const 1) (i32.const 1000) (i32.const 1008) (i32.const 2) (i32.const 2) (i32.const 1100))))
        (else (i64.store (i32.const 1100) (call_indirect (type $mixed) (i32.const 5) (f64.const 2.5) (i32.const 1)))))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $again (local.get $n)))
    (call $check (i64.eq (i64.load (i32.const 1100)) (i64.const 5002)) (i32.const 40)))
  (func $run_slots
    (local $slot i32) (local $second i32) (local $made i32) (local $r i32)
    (i32.store8 (i32.const 1000) (i32.const 1))
    (i32.store8 (i32.const 1001) (i32.const 4))
    (call $check (i32.eqz (call $closure_reserve (i32.const 1200))) (i32.const 50))
    (local.set $slot (i32.load (i32.const 1200)))
    (call $check (i32.eqz (call $closure_define_typed (local.get $slot) (i32.const 2) (i32.const 5) (i32.const 1000) (i32.const 2) (i32.const 2))) (i32.const 51))
    (call $check (i64.eq (call_indirect (type $mixed) (i32.const 1) (f64.const 1.0) (local.get $slot)) (i64.const 1006)) (i32.const 52))
    ;; A defined slot cannot be defined again; a release works once.
    (call $check (i32.eq (call $closure_define_typed (local.get $slot) (i32.const 2) (i32.const 5) (i32.const 1000) (i32.const 2) (i32.const 2)) (i32.const 28)) (i32.const 53))
    (call $check (i32.eqz (call $closure_release (local.get $slot))) (i32.const 54))
    (call $check (i32.eq (call $closure_release (local.get $slot)) (i32.const 28)) (i32.const 55))
    ;; A released reservation cannot be defined.
    (call $check (i32.eqz (call $closure_reserve (i32.const 1200))) (i32.const 56))
    (local.set $second (i32.load (i32.const 1200)))
    (call $check (i32.eqz (call $closure_release (local.get $second))) (i32.const 57))
    (call $check (i32.eq (call $closure_define_typed (local.get $second) (i32.const 2) (i32.const 5) (i32.const 1000) (i32.const 2) (i32.const 2)) (i32.const 28)) (i32.const 58))
    ;; Released closures still count: 62 more, then ENOSPC (51).
    (block $full
      (loop $more
        (local.set $r (call $closure_alloc (i32.const 4) (i32.const 0) (i32.const 1200)))
        (br_if $full (local.get $r))
        (local.set $made (i32.add (local.get $made) (i32.const 1)))
        (br $more)))
    (call $check (i32.eq (local.get $made) (i32.const 62)) (i32.const 59))
    (call $check (i32.eq (local.get $r) (i32.const 51)) (i32.const 60)))
  (func $run_fail
    (i32.store8 (i32.const 1000) (i32.const 1))
    (call $check (i32.eqz (call $closure_alloc_typed (i32.const 5) (i32.const 0) (i32.const 1000) (i32.const 1) (i32.const 0) (i32.const 1200))) (i32.const 70))
    (call_indirect (type $void_unary) (i32.const 3) (i32.load (i32.const 1200))))
  (func (export "_start")
    (local $argc i32) (local $mode i32)
    (drop (call $args_sizes_get (i32.const 300) (i32.const 304)))
    (drop (call $args_get (i32.const 1024) (i32.const 4096)))
    (local.set $argc (i32.load (i32.const 300)))
    (if (i32.lt_u (local.get $argc) (i32.const 2)) (then (call $proc_exit (i32.const 2))))
    (local.set $mode (i32.load8_u (i32.load (i32.const 1028))))
    (if (i32.eq (local.get $mode) (i32.const 105)) (then (call $run_invoke) (call $proc_exit (i32.const 0))))
    (if (i32.eq (local.get $mode) (i32.const 99)) (then (call $run_closure) (call $proc_exit (i32.const 0))))
    (if (i32.eq (local.get $mode) (i32.const 115)) (then (call $run_slots) (call $proc_exit (i32.const 0))))
    (if (i32.eq (local.get $mode) (i32.const 102)) (then (call $run_fail) (call $proc_exit (i32.const 0))))
    (if (i32.eq (local.get $mode) (i32.const 109)) (then (call $run_many (i32.const 1)) (call $proc_exit (i32.const 0))))
    (if (i32.eq (local.get $mode) (i32.const 100)) (then (call $run_many (i32.const 0)) (call $proc_exit (i32.const 0))))
    (global.set $block (i32.eq (local.get $mode) (i32.const 98)))
    (call $check (i32.eqz (call $recurse (i32.sub (local.get $argc) (i32.const 2)))) (i32.const 30))
    (call $proc_exit (i32.const 0))))
