# bash completion for qxpcx (installed as share/bash-completion/completions/qxpcx)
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
        COMPREPLY=($(compgen -W "info check export import add delete compact sheet --version --help -q -v" -- "$cur"))
        return
    fi
    case "$prev" in
    -o) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -d) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --format) COMPREPLY=($(compgen -W "png pbm pgm ppm pam tiff jpeg pdf" -- "$cur")); return ;;
    --bpp) COMPREPLY=($(compgen -W "1 4 8 24" -- "$cur")); return ;;
    --page) [[ "$cmd" == delete ]] && COMPREPLY=($(compgen -W "last" -- "$cur")); return ;;
    --pages | --insert | --replace | --dpi | -j | --quality | --size | --columns | --max-pixels) return ;;
    esac
    local opts
    case "$cmd" in
    info) opts="--json --help" ;;
    check) opts="--json --help" ;;
    export) opts="-o -d --page --pages --all --format --quality -j --salvage --max-pixels --help" ;;
    import) opts="-o -d --bpp --dpi -j --orient --salvage --max-pixels --help" ;;
    add) opts="--insert --replace --bpp --dpi --force --no-wait --max-pixels --help" ;;
    delete) opts="--page --no-wait --help" ;;
    compact) opts="-o --max-pixels --help" ;;
    sheet) opts="-o --size --columns -j --max-pixels --help" ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _qxpcx qxpcx
