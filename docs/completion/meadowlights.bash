# Bash completion for meadowlights, meadowlights-render, meadowlights-play and
# meadowlights-songc.

_meadowlights_options() {
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    case "$prev" in
        --song|--bank|--decompile)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        -o|--out|--output)
            COMPREPLY=($(compgen -f -- "$cur"))
            [[ -z "$cur" || "$cur" == - ]] && COMPREPLY+=(-)
            return ;;
        --seed|--seconds|--threads)
            COMPREPLY=()
            return ;;
    esac
    local options
    case "${COMP_WORDS[0]##*/}" in
        meadowlights-render) options="--song --bank -o --out --info --seed --threads -q --quiet -v --verbose -h --help --version" ;;
        meadowlights-songc) options="--bank -o --output --check --decompile --list-parameters --markdown -h --help --version" ;;
        meadowlights-play) options="--song --bank --seconds --seed -q --quiet -v --verbose -h --help --version" ;;
        *) options="-h --help --version" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}

complete -o filenames -F _meadowlights_options meadowlights meadowlights-render meadowlights-play meadowlights-songc
