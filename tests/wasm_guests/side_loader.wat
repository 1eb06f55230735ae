;; A side library for the threaded loader (the test appends its marker and dylink.0): "seven"
;; answers 7, "twelve" answers 7 plus the executable's "ext", and its constructor counts its runs
;; in the word at its memory base, exported as "runs"; it traps when the executable's word at 28
;; is set, and first spins through several fuel slices when its word at 44 is.
(module
  (import "env" "memory" (memory 4 4 shared))
  (import "env" "__indirect_function_table" (table 0 funcref))
  (import "env" "__table_base" (global $table_base i32))
  (import "env" "__memory_base" (global $memory_base i32))
  (import "env" "ext" (func $ext (result i32)))
  (global $runs i32 (i32.const 0))
  (global $tls_size i32 (i32.const 0))
  (global $tls_align i32 (i32.const 1))
  (func $seven (result i32) (i32.const 7))
  (func $twelve (result i32) (i32.add (i32.const 7) (call $ext)))
  (func (export "__wasm_call_ctors")
    (local $spin i32)
    (if (i32.load (i32.const 44))
      (then (loop $burn
        (local.set $spin (i32.add (local.get $spin) (i32.const 1)))
        (br_if $burn (i32.lt_u (local.get $spin) (i32.const 200000))))))
    (if (i32.load (i32.const 28)) (then unreachable))
    (drop (i32.atomic.rmw.add (global.get $memory_base) (i32.const 1))))
  (elem (global.get $table_base) func $seven $twelve)
  (export "seven" (func $seven))
  (export "twelve" (func $twelve))
  (export "runs" (global $runs))
  (export "__tls_size" (global $tls_size))
  (export "__tls_align" (global $tls_align)))
