;; A side library that needs others (the test appends its dylink.0 naming them, and its marker):
;; its constructor prints "ctor c"; add_fourteen calls add_seven of a library it needs, through
;; the function table at its own table base.
(module
  (import "env" "memory" (memory 1))
  (import "env" "__indirect_function_table" (table 1 funcref))
  (import "env" "__memory_base" (global $base i32))
  (import "env" "__table_base" (global $table_base i32))
  (import "env" "add_seven" (func $add_seven (param i32) (result i32)))
  (import "GOT.func" "add_seven" (global $add_seven_slot (mut i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (type $unary (func (param i32) (result i32)))
  (data (global.get $base) "ctor c\n")
  (func (export "__wasm_call_ctors")
    (i32.store (i32.add (global.get $base) (i32.const 8)) (global.get $base))
    (i32.store (i32.add (global.get $base) (i32.const 12)) (i32.const 7))
    (drop (call $fd_write (i32.const 1) (i32.add (global.get $base) (i32.const 8)) (i32.const 1)
      (i32.add (global.get $base) (i32.const 16)))))
  (func (export "add_fourteen") (param i32) (result i32)
    (call_indirect (type $unary) (call $add_seven (local.get 0)) (global.get $add_seven_slot))))
