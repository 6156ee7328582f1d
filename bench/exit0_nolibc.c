// The payload program of the many-file workloads: the smallest executable that ends
// with status 0 (no C library, one system call), so that it is itself a small file.
void _start(void) {
    __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
}
