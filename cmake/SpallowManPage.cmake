# Writes the manual page of the spallow tool from its own --help, so the two cannot drift:
# help2man turns the tool's help into the page, and each command's --help becomes a subsection
# of COMMANDS. Run with cmake -DSPALLOW=<program> -DHELP2MAN=<help2man> -DGZIP=<gzip> -DOUT=<page>
# -P; writes OUT and OUT.gz (as installed: the form Debian's policy asks for).
execute_process(COMMAND ${SPALLOW} --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SPALLOW} --help failed")
endif()

# The commands are the lines of the help's "Subcommands:" block; farm has commands of its own.
function(list_commands help prefix out)
  set(commands "")
  string(REGEX MATCH "Subcommands:\n([^\n]+\n)+" block "${help}")
  string(REGEX MATCHALL "\n  [a-z]+" names "${block}")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    list(APPEND commands "${prefix}${name}")
  endforeach()
  set(${out} "${commands}" PARENT_SCOPE)
endfunction()

function(roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

list_commands("${top}" "" pending)
set(include "[COMMANDS]\n")
while(pending)
  list(POP_FRONT pending command)
  string(REPLACE " " ";" words "${command}")
  execute_process(COMMAND ${SPALLOW} ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SPALLOW} ${command} --help failed")
  endif()
  list_commands("${help}" "${command} " nested)
  list(PREPEND pending ${nested})
  roff_escape("${help}" help)
  string(APPEND include ".SS \"spallow ${command}\"\n.nf\n${help}.fi\n")
endwhile()

get_filename_component(dir "${OUT}" DIRECTORY)
file(WRITE "${dir}/spallow-commands.h2m" "${include}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section 1 --name "alpha noise for images, frame sequences and raw video streams"
          --include "${dir}/spallow-commands.h2m" --output "${OUT}" ${SPALLOW}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${SPALLOW}")
endif()
execute_process(COMMAND ${GZIP} -9nf -k "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
