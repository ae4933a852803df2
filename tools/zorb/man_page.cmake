# Run by `cmake --install` once zorb and its module are installed: the man
# page zorb(1) from `zorb --help` and each command's `--help`, made by
# help2man. Without help2man the page is left out, with a message, and the
# installation goes on. Reads ZORB_VERSION and ZORB_MAN_WORK (a folder for
# the page while it is made).
set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
find_program(ZORB_HELP2MAN help2man)
if(NOT ZORB_HELP2MAN)
  message(STATUS "help2man not found: the man page zorb(1) is not installed (apt-get install help2man)")
  return()
endif()

# zorb run by its name from the installed folder, so its help says "zorb".
set(run ${CMAKE_COMMAND} -E env --unset=ZORB_MODULE "PATH=${bin}:$ENV{PATH}")
execute_process(COMMAND ${run} zorb --help OUTPUT_VARIABLE top RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${bin}/zorb --help failed: ${result}")
endif()

# The commands are the lines of the "Subcommands:" part: two spaces, a name.
string(REGEX REPLACE ".*\nSubcommands:\n" "" listing "${top}")
# The listing ends at the first empty line; the examples after it are no commands.
string(FIND "${listing}" "\n\n" end)
if(end GREATER -1)
  string(SUBSTRING "${listing}" 0 ${end} listing)
endif()
string(REGEX MATCHALL "(^|\n)  [a-z]+" names "${listing}")
set(commands "[COMMANDS]\n")
foreach(entry IN LISTS names)
  string(STRIP "${entry}" name)
  execute_process(COMMAND ${run} zorb ${name} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${bin}/zorb ${name} --help failed: ${result}")
  endif()
  # Text as roff shows it unchanged: backslashes escaped, and no line read as
  # a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND commands ".SS \"zorb ${name}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE "${ZORB_MAN_WORK}/zorb.h2m" "${commands}")

execute_process(
  COMMAND ${run} ${ZORB_HELP2MAN} --no-info --version-string=${ZORB_VERSION}
          "--name=compress movies into streamable containers, and package plug-ins"
          --include=${ZORB_MAN_WORK}/zorb.h2m --output=${ZORB_MAN_WORK}/zorb.1 zorb
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${result}")
endif()
file(INSTALL "${ZORB_MAN_WORK}/zorb.1" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man1")
