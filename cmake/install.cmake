# What `cmake --install` (and `make install PREFIX=...`) puts in place:
#   bin/qobview, bin/qobtar where libarchive was found (beside qobview,
#   where qobtar looks first),
#   share/man/man1/qobview.1.gz and qobtar.1.gz (with qobtar),
#   share/doc/qobview (packaging/CMakeLists.txt makes these),
#   share/qobview/dos/QOBVIEW.COM when the DOS build produced it.
include(GNUInstallDirs)

if(TARGET qobview)
  install(TARGETS qobview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# qobtar is built only where libarchive is.
if(TARGET qobtar)
  install(TARGETS qobtar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The DOS build needs a compiler that not every machine has.
install(FILES ${CMAKE_BINARY_DIR}/dos/QOBVIEW.COM
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qobview/dos OPTIONAL)
