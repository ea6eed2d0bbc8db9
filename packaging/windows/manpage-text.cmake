# cmake -DGROFF=... -DPAGE=page.1 -DTEXT=page.txt -P manpage-text.cmake
# Formats PAGE as plain UTF-8 text (no escape sequences, no overstriking) with CR LF line ends.
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbu ${PAGE}
                OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff failed on ${PAGE} (${status}): ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
