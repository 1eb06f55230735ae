;; Imports the loader of both dynamic-loading ABI versions.
(module
  (import "tarnwick_dylink_v1" "open" (func $open1 (param i32 i32 i32) (result i32)))
  (import "tarnwick_dylink_v2" "open" (func $open2 (param i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_start")))
