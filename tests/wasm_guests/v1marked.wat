;; A program of the first dynamic-loading ABI (the test appends its marker section).
(module
  (import "tarnwick_dylink_v1" "open" (func $open (param i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_start")))
