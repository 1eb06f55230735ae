;; A side library for the threaded loader without the __tls_align export that placement needs.
(module
  (import "env" "memory" (memory 4 4 shared))
  (import "env" "__indirect_function_table" (table 0 funcref))
  (import "env" "__table_base" (global $table_base i32))
  (func $one (result i32) (i32.const 1))
  (elem (global.get $table_base) func $one)
  (export "one" (func $one)))
