;; A side library for the threaded loader whose constructor calls open itself (with the first five
;; bytes of the executable's first argument as the path), which the loader refuses.
(module
  (import "env" "memory" (memory 4 4 shared))
  (import "env" "__indirect_function_table" (table 0 funcref))
  (import "tarnwick_dylink_v3" "open" (func $open (param i32 i32 i32) (result i32)))
  (global $tls_size i32 (i32.const 0))
  (global $tls_align i32 (i32.const 1))
  (func (export "__wasm_call_ctors")
    (drop (call $open (i32.const 12288) (i32.const 5) (i32.const 2))))
  (export "__tls_size" (global $tls_size))
  (export "__tls_align" (global $tls_align)))
