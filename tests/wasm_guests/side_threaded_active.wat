;; A threaded side library with an active data segment (refused).
(module
  (import "env" "memory" (memory 1 1 shared))
  (data (i32.const 0) "active"))
