;; A program of the first dynamic-loading ABI with a start section, which that ABI refuses.
(module
  (import "tarnwick_dylink_v1" "open" (func $open (param i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func $init)
  (start $init)
  (func (export "_start")))
