#pragma once
// Giving memory back to the system after a burst. A peer may make the server
// allocate a megabyte for a long request target; once the head is done, that
// memory must leave the process rather than stay in the allocator's heap.
namespace vantrel {

// Blocks of 64 KiB and more get mappings of their own, unmapped when freed.
// Called once, before the loops start. A no-op where the allocator already
// works this way.
void mapLargeBlocksApart();


// Many blocks, or a large one, have just been freed after a burst: free
// pages left between the allocator's live blocks go back to the system.
void returnFreePages();

}  // namespace vantrel
