# bash completion for tend: its options, then the command line after "--".

_tend() {
    local cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} i
    COMPREPLY=()

    # The first "--" starts the command, even where it is the value of -path:
    # that is where tend itself looks for it.
    for ((i = 1; i < cword; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] || continue
        if declare -F _command_offset >/dev/null; then
            _command_offset $((i + 1))
        elif ((cword == i + 1)); then
            COMPREPLY=($(compgen -c -- "$cur"))
        else
            compopt -o filenames
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return
    done

    # "=" is a word of its own here (COMP_WORDBREAKS): "-err=f" arrives as
    # "-err" "=" "f", and as "-err" "=" while nothing follows the "=".
    local name=
    if [[ $cur == = ]]; then
        name=${COMP_WORDS[cword - 1]}
        cur=
    elif ((cword > 1)) && [[ ${COMP_WORDS[cword - 1]} == = ]]; then
        name=${COMP_WORDS[cword - 2]}
    elif [[ ${COMP_WORDS[cword - 1]} == -path || ${COMP_WORDS[cword - 1]} == --path ]]; then
        name=-path
    fi

    case $name in
    -path | --path)
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        ;;
    -err | --err | -stdo | --stdo)
        COMPREPLY=($(compgen -W 'true false' -- "$cur"))
        ;;
    '')
        # A bare boolean only repeats its default, and a separate word "false"
        # would end the options: each boolean is offered with its value. One
        # dash or two mean the same; the words keep the dashes typed.
        local d=-
        [[ $cur == --* ]] && d=--
        COMPREPLY=($(compgen -W "${d}path ${d}err=false ${d}err=true ${d}stdo=false ${d}stdo=true ${d}help --" -- "$cur"))
        ;;
    esac
}
complete -F _tend tend
