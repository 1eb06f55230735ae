;; A threaded side library that imports a display function, which no thread store offers to
;; libraries (the test appends its marker and dylink.0).
(module
  (import "env" "memory" (memory 2 2 shared))
  (import "tarnwick" "display_close" (func (param i32) (result i32)))
  (global (export "__tls_size") i32 (i32.const 0))
  (global (export "__tls_align") i32 (i32.const 1)))
