;; Imports a WASI function the host does not define.
(module
  (import "wasi_snapshot_preview1" "fd_renumber" (func $renumber (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_start") (drop (call $renumber (i32.const 1) (i32.const 2)))))
