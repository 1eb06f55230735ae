;; A side library for the threaded loader that needs side_loader's library: "fourteen" doubles its
;; "seven".
(module
  (import "env" "memory" (memory 4 4 shared))
  (import "env" "__indirect_function_table" (table 0 funcref))
  (import "env" "__table_base" (global $table_base i32))
  (import "env" "seven" (func $seven (result i32)))
  (global $tls_size i32 (i32.const 0))
  (global $tls_align i32 (i32.const 1))
  (func $fourteen (result i32) (i32.mul (call $seven) (i32.const 2)))
  (elem (global.get $table_base) func $fourteen)
  (export "fourteen" (func $fourteen))
  (export "__tls_size" (global $tls_size))
  (export "__tls_align" (global $tls_align)))
