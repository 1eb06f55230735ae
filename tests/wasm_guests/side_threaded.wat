;; A side library for threaded processes (the test appends its marker and dylink.0): imported
;; shared memory, table and table base, one element segment at that base, passive data only, a
;; re-exported import, a constant data export and TLS dimensions.
(module
  (import "env" "memory" (memory 1 1 shared))
  (import "env" "__indirect_function_table" (table 0 funcref))
  (import "env" "__table_base" (global $table_base i32))
  (import "env" "ext" (func $ext (result i32)))
  (global $value i32 (i32.const 16))
  (global $tls_size i32 (i32.const 16))
  (global $tls_align i32 (i32.const 4))
  (func $seven (result i32) (i32.const 7))
  (func $eight (result i32) (i32.const 8))
  (elem (global.get $table_base) func $seven $eight)
  (data "passive")
  (export "seven" (func $seven))
  (export "eight" (func $eight))
  (export "ext_again" (func $ext))
  (export "value" (global $value))
  (export "__tls_size" (global $tls_size))
  (export "__tls_align" (global $tls_align)))
