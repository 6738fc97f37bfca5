# What `cmake --install` (and `make install PREFIX=...`) puts in place:
#   bin/qobview, bin/qobtar where libarchive was found (beside qobview,
#   where qobtar looks first),
#   share/man/man1/qobview.1 and qobtar.1 with it,
#   share/qobview/dos/QOBVIEW.COM when the DOS build produced it.
include(GNUInstallDirs)

if(TARGET qobview)
  install(TARGETS qobview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/man/qobview.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# qobtar is built only where libarchive is.
if(TARGET qobtar)
  install(TARGETS qobtar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/qobtar.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# The DOS build needs a compiler that not every machine has.
install(FILES ${CMAKE_BINARY_DIR}/dos/QOBVIEW.COM
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qobview/dos OPTIONAL)
