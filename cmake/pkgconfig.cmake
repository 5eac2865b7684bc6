# varnel.pc for pkg-config.  The shared library brings its own runtime; for
# the static one (pkg-config --static) a pkg-config user links with whatever
# compiler, so the file names the C++ runtime and threads outright.  It is finished at
# install time, so that it names the prefix installed to, whatever
# cmake --install --prefix says.
set(VARNEL_PC_LIBS)
foreach(lib IN LISTS VARNEL_CXX_RUNTIME CMAKE_THREAD_LIBS_INIT)
  if(lib MATCHES "^-" OR IS_ABSOLUTE "${lib}")
    list(APPEND VARNEL_PC_LIBS "${lib}")
  else()
    list(APPEND VARNEL_PC_LIBS "-l${lib}")
  endif()
endforeach()
list(JOIN VARNEL_PC_LIBS " " VARNEL_PC_LIBS)
set(VARNEL_PC_PREFIX "@VARNEL_PC_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VARNEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VARNEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/varnel.pc.in ${PROJECT_BINARY_DIR}/varnel.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pcdir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
# Installs to several prefixes may run at once (the tests do), so each
# finishes its own copy.
install(CODE "set(VARNEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(pc \"${PROJECT_BINARY_DIR}/pc-\${pc}/varnel.pc\")
  configure_file(\"${PROJECT_BINARY_DIR}/varnel.pc.in\" \"\${pc}\" @ONLY)
  file(INSTALL DESTINATION \"${pcdir}\" TYPE FILE FILES \"\${pc}\")"
  COMPONENT dev)
