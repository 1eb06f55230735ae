;; Library B of threads_needed with a constructor that waits (the test appends its marker and
;; dylink.0): a thread blocks nowhere while it initializes libraries.
(module
  (import "env" "memory" (memory 2 2 shared))
  (import "tarnwick_threads_v2" "wait32" (func $wait32 (param i32 i32 i64) (result i32)))
  (global $data i32 (i32.const 0))
  (global (export "__tls_size") i32 (i32.const 0))
  (global (export "__tls_align") i32 (i32.const 1))
  (func (export "__wasm_call_ctors")
    (drop (call $wait32 (i32.const 0) (i32.const 0) (i64.const -1))))
  (func (export "b_value") (result i32) (i32.const 2))
  (export "b_data" (global $data)))
