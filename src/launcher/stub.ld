/* Added to the default link of a launcher stub: the payload section goes behind
   everything else, at the start of a page, so that it forms a read-only segment of its
   own, the last one. onefile points that segment at the blob it appends to a copy of
   the stub; nothing is mapped above it but the heap, so the blob may have any size. */
SECTIONS
{
    .onefile_payload ALIGN(CONSTANT(MAXPAGESIZE)) :
    {
        KEEP(*(.onefile_payload))
    }
}
INSERT AFTER .bss;
