/*
 * Defines the interface's virtual destructor out of line, in one translation unit.
 */
#include "core/sources/frame_producer.hpp"

namespace nolu {

FrameProducer::~FrameProducer() = default;

}  // namespace nolu
