#!/bin/bash
# check-pe-tables.sh OBJDUMP MODULE_DLL KERNEL_DLL MODULE_EXPORTS
# Checks the export and import tables of the Windows build:
#  - the module exports exactly MODULE_EXPORTS ("ordinal:name ..."), by name
#    and by ordinal, and no other ordinal;
#  - it imports the kernel's ten services from QXKRN10N.dll, by ordinal only;
#  - the stand-in kernel exports the ten services at their ordinals;
#  - neither needs a DLL beyond the system's (and the kernel).
set -euo pipefail
objdump=$1 module=$2 kernel=$3 module_exports=$4

kernel_services="125:krnFreeBitmap 134:krnAllocBitmap 163:krnCreatePalette 174:krnAllocMemory
179:krnFreeMemory 188:krnCloseFile 189:krnOpenFile 190:krnReadFile 191:krnSeekFile 192:krnWriteFile"
system_dlls="KERNEL32.dll msvcrt.dll"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
sorted() { tr ' ' '\n' | sed '/^$/d' | sort; }

# "ordinal:name" for every named export, and "ordinal:" for every ordinal
# that has an address but no name.
exports() {
    "$objdump" -p "$1" | awk '
        /^Export Address Table -- Ordinal Base/ { base = $NF; addr = 1; next }
        /^\[Ordinal\/Name Pointer\] Table/ { addr = 0; names = 1; next }
        /^$/ { addr = 0; names = 0 }
        addr && /\+base\[/ { gsub(/.*\+base\[ */, ""); sub(/\].*/, ""); has[$0] = 1 }
        names && /^\t\[/ { idx = $0; sub(/^\t\[ */, "", idx); sub(/\].*/, "", idx);
                           name[idx + base] = $NF }
        END { for (o in has) print o ":" ((o in name) ? name[o] : "") }'
}

# "DLL name" lines, then "DLL ordinal-or-name" for each import.
imports() {
    "$objdump" -p "$1" | awk '
        /^\tDLL Name: / { dll = $3; print "dll " dll; next }
        dll && /^$/ { dll = "" }
        dll && /^\t[0-9a-f]+\t/ { print dll " " $2 " " $3 }'
}

check_dlls() {  # FILE ALLOWED...
    local file=$1; shift
    for dll in $(imports "$file" | awk '$1 == "dll" { print $2 }'); do
        [[ " $* " == *" $dll "* ]] || fail "$(basename "$file") needs $dll"
    done
}

echo "== $(basename "$module") exports"
found=$(exports "$module" | sorted)
echo "$found" | sed 's/^/  /'
[ "$found" = "$(echo "$module_exports" | sorted)" ] ||
    fail "module exports are not exactly: $module_exports"

echo "== $(basename "$module") imports"
imports "$module" | awk '$1 == "dll" { print "  " $2 }'
check_dlls "$module" $system_dlls QXKRN10N.dll
kernel_imports=$(imports "$module" | awk '$1 == "QXKRN10N.dll"')
echo "$kernel_imports" | sed 's/^/  /'
while read -r _ ordinal name; do
    [ -n "$ordinal" ] || continue
    [ "$name" = "<none>" ] || fail "kernel service $name imported by name"
done <<<"$kernel_imports"
[ "$(awk '{ print $2 }' <<<"$kernel_imports" | sort)" = "$(echo $kernel_services | sorted | cut -d: -f1)" ] ||
    fail "kernel imports are not exactly the ten services' ordinals"

echo "== $(basename "$kernel") exports"
kernel_found=$(exports "$kernel" | sorted)
echo "$kernel_found" | sed 's/^/  /'
for service in $kernel_services; do
    grep -qx "$service" <<<"$kernel_found" || fail "kernel does not export $service"
done
check_dlls "$kernel" $system_dlls

[ $failed = 0 ] && echo "PE tables: OK"
exit $failed
