;; Asks for 512 more pages (32 MiB); exits with 0 when the grow was refused, 1 when it was granted.
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  (func (export "_start")
    (call $exit (i32.ne (memory.grow (i32.const 512)) (i32.const -1)))))
