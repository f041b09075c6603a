# Writes a few small LZMA-alone streams for the fuzzer to start from.
file(MAKE_DIRECTORY ${OUT})
set(code /usr/mipsel-linux-gnu/lib/libc.so.6)
set(i 0)
foreach(props "lc=3,lp=0,pb=2" "lc=1,lp=2,pb=2" "lc=0,lp=0,pb=0" "lc=4,lp=0,pb=4")
  foreach(skip 40 300)
    execute_process(
      COMMAND sh -c "dd if=${code} bs=1024 skip=${skip} count=3 2>/dev/null | xz --format=lzma --lzma1=preset=6,${props} -c"
      OUTPUT_FILE ${OUT}/seed_${i}.lzma RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "xz failed packing a fuzzer seed")
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
endforeach()
execute_process(COMMAND sh -c "head -c 2000 /dev/zero | xz --format=lzma -c"
                OUTPUT_FILE ${OUT}/zeros.lzma)
file(TOUCH ${OUT}/stamp)
