# What `cmake --install` (and `make install PREFIX=...`) puts in place.
