# bash completion for qxpcx (installed as share/bash-completion/completions/qxpcx)
# Each candidate is one line of compgen's output, so that a name with spaces
# stays one word.
_qxpcx_reply() {
    mapfile -t COMPREPLY < <("$@")
}

_qxpcx() {
    local cur prev cmd i
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    cmd=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
        -*) ;;
        *) cmd="${COMP_WORDS[i]}"; break ;;
        esac
    done
    if [[ -z "$cmd" ]]; then
        _qxpcx_reply compgen -W "info check export import add delete compact sheet repair --version --help -q -v --wait --no-wait" -- "$cur"
        return
    fi
    case "$prev" in
    -o) _qxpcx_reply compgen -f -- "$cur"; return ;;
    -d) _qxpcx_reply compgen -d -- "$cur"; return ;;
    --format) _qxpcx_reply compgen -W "png pbm pgm ppm pam tiff jpeg pdf" -- "$cur"; return ;;
    --compress) _qxpcx_reply compgen -W "g3 g3-2d g4 lzw deflate jpeg none flate" -- "$cur"; return ;;
    --subsampling) _qxpcx_reply compgen -W "444 422 420" -- "$cur"; return ;;
    --dither) _qxpcx_reply compgen -W "fs none" -- "$cur"; return ;;
    --bpp) _qxpcx_reply compgen -W "1 4 8 24" -- "$cur"; return ;;
    --page) [[ "$cmd" == delete ]] && _qxpcx_reply compgen -W "last" -- "$cur"; return ;;
    --pages | --insert | --replace | --dpi | --threshold | -j | --quality | --size | --columns | --max-pixels | --wait) return ;;
    esac
    local opts
    case "$cmd" in
    info) opts="--json --help" ;;
    check) opts="--json --help" ;;
    export) opts="-o -d --page --pages --all --format --quality --compress --subsampling --progressive --dpi -j --salvage --max-pixels --help" ;;
    import) opts="-o -d --pages --bpp --dpi --dither --threshold -j --orient --salvage --max-pixels --help" ;;
    add) opts="--insert --replace --pages --bpp --dpi --dither --threshold --force --no-wait --max-pixels --help" ;;
    delete) opts="--page --no-wait --help" ;;
    compact) opts="-o --max-pixels --help" ;;
    sheet) opts="-o --size --columns -j --max-pixels --help" ;;
    repair) opts="-o --dry-run --scan --drop-damaged --json --help" ;;
    esac
    if [[ "$cur" == -* ]]; then
        _qxpcx_reply compgen -W "$opts" -- "$cur"
    else
        _qxpcx_reply compgen -f -- "$cur"
    fi
}
complete -o filenames -F _qxpcx qxpcx
