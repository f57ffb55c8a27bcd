# Writes an object file defining
#   extern "C" const char tl_build_at[];   // "2026-12-15T07:40:00+0000"
# with the time at which it runs.
#
# Run as the server's pre-link step, so the stamp is the time the program was
# last linked: a build that changes nothing links nothing and keeps it, and
# nothing else is recompiled when it changes.
#
#   cmake -DCOMPILER=cc -DOUT=build_at.o -P build_stamp.cmake
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%S+0000" UTC)
get_filename_component(dir ${OUT} DIRECTORY)
set(src ${dir}/build_at.c)
file(WRITE ${src} "const char tl_build_at[] = \"${now}\";\n")
execute_process(COMMAND ${COMPILER} -c ${src} -o ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling the build stamp failed: ${rc}")
endif()
