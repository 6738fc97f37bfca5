# Fails when FILE is larger than LIMIT bytes; reports its size either way.
file(SIZE ${FILE} size)
message(STATUS "${FILE}: ${size} bytes (limit ${LIMIT})")
if(size GREATER LIMIT)
  message(FATAL_ERROR "${FILE} has ${size} bytes, more than ${LIMIT}")
endif()
