;; A side library (the test appends its dylink.0 and marker sections): its constructor prints
;; "ctor a", and it exports add_seven.
(module
  (import "env" "memory" (memory 1))
  (import "env" "__memory_base" (global $base i32))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (data (global.get $base) "ctor a\n")
  (func (export "__wasm_call_ctors")
    (i32.store (i32.add (global.get $base) (i32.const 8)) (global.get $base))
    (i32.store (i32.add (global.get $base) (i32.const 12)) (i32.const 7))
    (drop (call $fd_write (i32.const 1) (i32.add (global.get $base) (i32.const 8)) (i32.const 1)
      (i32.add (global.get $base) (i32.const 16)))))
  (func (export "add_seven") (param i32) (result i32) (i32.add (local.get 0) (i32.const 7))))
