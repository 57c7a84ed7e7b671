/*
 * Queues objects by having each write itself to a data_io stream and read itself back;
 * newDataQueue builds that stream on a circ_buf or takes one from the caller.
 */
#include <vorn/data_queue>

namespace vorn {

object_io::~object_io() = default;
data_queue::~data_queue() = default;

sh_ptr<data_queue> newDataQueue(mem_pool& pool, int initialBytes) {
  return newDataQueue(newCbDio(newCircBuf(pool, initialBytes)));
}

sh_ptr<data_queue> newDataQueue(sh_ptr<data_io> stream) {
  mem_pool& pool = stream.pool();
  return makeInPool<unique::dq_impl, data_queue>(pool, stream);
}

}  // namespace vorn

namespace unique {

dq_impl::dq_impl(vorn::sh_ptr<vorn::data_io> s) : closed(false), stream(s) {}

dq_impl::~dq_impl() = default;

void dq_impl::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

bool dq_impl::isClosed() { return closed; }

void dq_impl::setClosed(bool c) { closed = c; }

int dq_impl::get(vorn::object_io& io, bool) {
  // Tested before the stream, so 2 comes back even while values wait in it; 1 means the read gave
  // no value.
  if (closed) return 2;
  return io.read(*stream) ? 0 : 1;
}

int dq_impl::put(vorn::object_io& io) {
  if (closed) return 2;
  io.write(*stream);
  return 0;
}

}  // namespace unique
