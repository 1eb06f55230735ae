;; A threaded side library whose element segment is placed at a constant offset (refused).
(module
  (import "env" "__indirect_function_table" (table 0 funcref))
  (func $f)
  (elem (i32.const 1) func $f))
