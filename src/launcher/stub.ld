/* Added to the default link of a launcher stub: the payload section goes behind
   everything else, in a page of its own, so that it forms a read-only segment of its
   own, the last one. onefile points that segment at the blob it appends to a copy of
   the stub; nothing is mapped above it but the heap, so the blob may have any size.
   Within its page the section starts where the file's data ends within a page (_edata,
   as the data segment's address and offset agree there), so that the linker pads no
   page in front of it: with 64 KiB pages that padding would be most of the file. */
SECTIONS
{
    .onefile_payload ALIGN(CONSTANT(MAXPAGESIZE)) + (_edata & (CONSTANT(MAXPAGESIZE) - 1)) :
    {
        KEEP(*(.onefile_payload))
    }
}
INSERT AFTER .bss;
